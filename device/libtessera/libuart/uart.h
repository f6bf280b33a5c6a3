#pragma once
// A tty serial port in raw mode: opened by name at one of the supported bit
// rates, written in whole buffers, read with polling or in counted passes,
// optionally watched by a background reader that hands each batch of received
// bytes to a callback.
//
// The descriptor stays non-blocking: reads and writes return at once, with
// EAGAIN when nothing can move. Failures are logged at error level and show
// as short counts; nothing throws.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <termios.h>

class Uart {
public:
    using callback_t = void (*)(unsigned char* data, int count);

    // Opens and configures dev (8 data bits, no parity, 1 stop bit). On
    // failure the port stays closed and every later transfer moves nothing.
    Uart(std::string dev, int baud);
    // Stops and joins this port's reader before the descriptor is closed.
    // May also run from the port's own callback: the reader then ends as
    // the callback returns, without touching the port again.
    ~Uart();

    Uart(const Uart&) = delete;
    Uart& operator=(const Uart&) = delete;

    // As the constructor; a port that is already open is closed first.
    // 1 when the device was opened, 0 when not.
    int open_uart(const char* dev, int baud);
    // Stops and joins this port's reader (from its own callback: lets it end
    // as the callback returns), then closes. Always 1.
    int close_uart();

    // bits 7 or 8 (any other value gives 5-bit characters), parity 'N', 'O'
    // or 'E' (anything else: none), stop 1 or 2. 1 when configured or when
    // baud is not a supported rate (the device keeps its settings then); 0
    // when the attributes could not be read or applied.
    int set_opt(int baud, int bits, char parity, int stop);

    // Whether set_opt can put a line at `baud`: a rate it cannot set leaves
    // the line at whatever speed it ran at before.
    static bool settable(int baud);

    // The settings set_opt applies: built from zero, keeping only the control
    // characters of `current`. Exposed so the settings a pty cannot hold
    // (parity, 7 data bits) can be checked.
    static termios make_settings(const termios& current, speed_t speed, int bits, char parity, int stop);

    // Makes reads wait according to VMIN / VTIME. The argument is not used.
    // The result of the flag change (-1 on failure).
    int set_block(int);

    // Writes data[0..len). Returns len, or what was written before the output
    // queue filled up or a write failed.
    int send(const unsigned char* data, int len);

    // Waits up to 1 s for input, then one read of up to size bytes: its
    // count, 0 when nothing came or the port is closed, -1 on a read error.
    int recv(unsigned char* buf, int size);

    // Reads until size bytes are in, going on as long as data keeps coming
    // and for at least `passes` passes. With reading false nothing is read.
    // Passes follow each other without a pause. Returns the bytes read.
    int recv(unsigned char* buf, int size, int passes, bool reading);

    // 0 when input is ready within timeout_us (whole milliseconds), else -1.
    int wait_data(int timeout_us);

    // Drops what has arrived but not been read yet. 0, or -1 when the port
    // is not open or the flush failed.
    int flush_input();

    // Waits at most timeout_ms until everything written has left the port
    // (for a real line: has crossed it). 0; -1 when the port is not open,
    // the wait failed, or the output had not left by then, in which case
    // what is still queued is dropped.
    int drain_output(int timeout_ms);

    void register_async_read(callback_t callback);
    // Starts this port's reader; one already running on this port is stopped
    // and joined first.
    void start_async();
    // Asks every port's reader to stop (the stop request is shared by all
    // ports) and joins this port's reader.
    void stop_async();
    // Body of the reader thread: collects what arrives, hands it to the
    // callback (also when nothing came), pauses 50 ms, until stopped.
    void async_read();

private:
    // What a port and its reader thread share. The thread holds its own
    // reference: a port dropped from its callback is gone when the callback
    // returns, and the reader finds its stop request here.
    struct ReaderControl {
        // Stops this port's reader alone (close, destruction, restart).
        std::atomic<bool> stop{false};
        // The reader waits until start_async is done with the thread
        // object, so that no callback can drop the port before that.
        std::mutex mutex;
        std::condition_variable started;
        bool go = false;
    };

    void join_reader();
    void read_loop(const ReaderControl& control);

    int fd_ = -1;
    std::atomic<callback_t> callback_{nullptr};
    std::thread reader_;
    std::shared_ptr<ReaderControl> control_;
    // Set when the port is destroyed. A reader that some thread runs through
    // async_read, not start_async, holds its own reference: a callback that
    // drops the port is seen here, not in the freed port.
    std::shared_ptr<std::atomic<bool>> dropped_ = std::make_shared<std::atomic<bool>>(false);
};
