#include "libuart/uart.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "logger/logger.h"

namespace {

// Bit rates the camera's serial lines run at, and their termios speeds.
const std::map<int, speed_t> normal_baudrate_map = {
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
};

// One stop request for the background readers of every port.
std::atomic<bool> quit{false};

// A write that keeps returning 0 would otherwise spin for ever.
constexpr int kMaxZeroWrites = 16;
constexpr int kAsyncBufferSize = 1024;
constexpr auto kAsyncPause = std::chrono::milliseconds(50);

// A signal landing in a read or a wait is no reason to give up on the line.
ssize_t read_retry(int fd, unsigned char* buf, int size)
{
    ssize_t n;
    do {
        n = ::read(fd, buf, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    return n;
}

// poll for readable input; after a signal, waits out the rest of the time.
int poll_readable(int fd, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd watch{fd, POLLIN, 0};
    int wait_ms = timeout_ms;
    for (;;) {
        const int ready = ::poll(&watch, 1, wait_ms);
        if (ready >= 0 || errno != EINTR)
            return ready;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
}

}  // namespace

Uart::Uart(std::string dev, int baud)
{
    open_uart(dev.c_str(), baud);
}

Uart::~Uart()
{
    *dropped_ = true;
    join_reader();
    if (fd_ >= 0)
        ::close(fd_);
}

int Uart::open_uart(const char* dev, int baud)
{
    if (fd_ >= 0)
        close_uart();
    fd_ = ::open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_SYNC);
    if (fd_ < 0) {
        LOG_ERROR("open {} err!", dev);
        fd_ = -1;
        return 0;
    }
    set_opt(baud, 8, 'N', 1);
    return 1;
}

int Uart::close_uart()
{
    // The reader works on the descriptor: it must be gone before it closes.
    join_reader();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return 1;
}

termios Uart::make_settings(const termios& current, speed_t speed, int bits, char parity, int stop)
{
    termios settings{};
    std::memcpy(settings.c_cc, current.c_cc, sizeof(settings.c_cc));
    // Only felt after set_block: a read then waits for two bytes, or 1 s
    // after the first one.
    settings.c_cc[VTIME] = 10;
    settings.c_cc[VMIN] = 2;

    settings.c_cflag |= CREAD | CLOCAL;
    settings.c_cflag &= ~CSIZE;
    if (bits == 7)
        settings.c_cflag |= CS7;
    else if (bits == 8)
        settings.c_cflag |= CS8;

    switch (parity) {
    case 'O':
        settings.c_cflag |= PARENB | PARODD;
        settings.c_iflag = INPCK | ISTRIP;
        break;
    case 'E':
        settings.c_cflag |= PARENB;
        settings.c_iflag = INPCK | ISTRIP;
        break;
    default:
        break;
    }

    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);

    settings.c_cflag &= ~CRTSCTS;
    if (stop == 2)
        settings.c_cflag |= CSTOPB;
    else
        settings.c_cflag &= ~CSTOPB;

    // Raw line: no canonical input, echo, signals or output processing.
    settings.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    settings.c_oflag &= ~(OPOST | OCRNL);
    settings.c_iflag &= ~(INPCK | ICRNL);
    return settings;
}

bool Uart::settable(int baud)
{
    return normal_baudrate_map.count(baud) != 0;
}

int Uart::set_opt(int baud, int bits, char parity, int stop)
{
    const auto speed = normal_baudrate_map.find(baud);
    if (speed == normal_baudrate_map.end())
        return 1;

    termios current{};
    if (tcgetattr(fd_, &current) != 0) {
        LOG_ERROR("tcgetattr err!");
        return 0;
    }
    const termios settings = make_settings(current, speed->second, bits, parity, stop);
    if (tcsetattr(fd_, TCSANOW, &settings) != 0) {
        LOG_ERROR("tcsetattr err!");
        return 0;
    }
    return 1;
}

int Uart::set_block(int)
{
    return fcntl(fd_, F_SETFL, 0);
}

int Uart::send(const unsigned char* data, int len)
{
    if (fd_ < 0 || len <= 0)
        return 0;
    int written = 0;
    int zero_writes = 0;
    while (written < len) {
        const ssize_t n = ::write(fd_, data + written, static_cast<size_t>(len - written));
        if (n > 0) {
            written += static_cast<int>(n);
            zero_writes = 0;
            continue;
        }
        if (n == 0) {
            if (++zero_writes >= kMaxZeroWrites)
                return written;
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        // Output queue full: the caller decides whether to try the rest again.
        if (error == EAGAIN || error == EWOULDBLOCK)
            return written;
        LOG_ERROR("write data error, errno {} size {}", error, len - written);
        return written;
    }
    return len;
}

int Uart::recv(unsigned char* buf, int size)
{
    if (fd_ < 0 || size <= 0)
        return 0;
    if (poll_readable(fd_, 1000) <= 0)
        return 0;
    return static_cast<int>(read_retry(fd_, buf, size));
}

int Uart::recv(unsigned char* buf, int size, int passes, bool reading)
{
    if (fd_ < 0 || size <= 0)
        return 0;
    int total = 0;
    ssize_t last = 0;
    for (int pass = 0; last > 0 || pass < passes; ++pass) {
        last = 0;
        if (reading) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                last = read_retry(fd_, buf + total, size - total);
                if (last > 0) {
                    total += static_cast<int>(last);
                    break;
                }
            }
        }
        if (total == size)
            return total;
    }
    return total;
}

int Uart::wait_data(int timeout_us)
{
    return poll_readable(fd_, timeout_us / 1000) > 0 ? 0 : -1;
}

int Uart::flush_input()
{
    if (fd_ < 0)
        return -1;
    return tcflush(fd_, TCIFLUSH) == 0 ? 0 : -1;
}

int Uart::drain_output(int timeout_ms)
{
    if (fd_ < 0)
        return -1;
    // Polled rather than tcdrain: a line held stopped (flow control, a
    // controller that sent XOFF) would keep tcdrain waiting for ever. What
    // has not left by the deadline is dropped, so that it never goes out
    // later, in the middle of whatever is sent next.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0)
            return -1;
        if (queued == 0)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline) {
            tcflush(fd_, TCOFLUSH);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Uart::register_async_read(callback_t callback)
{
    callback_ = callback;
}

void Uart::start_async()
{
    join_reader();
    quit = false;
    auto control = std::make_shared<ReaderControl>();
    control_ = control;
    reader_ = std::thread([this, control] {
        {
            std::unique_lock<std::mutex> lock(control->mutex);
            control->started.wait(lock, [&] { return control->go; });
        }
        read_loop(*control);
    });
    {
        std::lock_guard<std::mutex> lock(control->mutex);
        control->go = true;
    }
    control->started.notify_one();
}

void Uart::stop_async()
{
    quit = true;
    join_reader();
}

void Uart::join_reader()
{
    if (!reader_.joinable())
        return;
    control_->stop = true;
    if (reader_.get_id() == std::this_thread::get_id()) {
        // From the callback: the reader ends when the callback returns.
        reader_.detach();
        return;
    }
    reader_.join();
}

void Uart::async_read()
{
    const ReaderControl unshared;
    read_loop(unshared);
}

void Uart::read_loop(const ReaderControl& control)
{
    if (fd_ < 0)
        return;
    const std::shared_ptr<const std::atomic<bool>> dropped = dropped_;
    unsigned char buffer[kAsyncBufferSize] = {};
    if (quit || control.stop)
        return;
    for (;;) {
        int count = 0;
        int idle_reads = 0;
        while (fd_ >= 0 && count < kAsyncBufferSize && idle_reads < 3) {
            const ssize_t n = read_retry(fd_, buffer + count, kAsyncBufferSize - count);
            if (n > 0) {
                count += static_cast<int>(n);
                idle_reads = 0;
            } else {
                ++idle_reads;
            }
        }
        if (const callback_t callback = callback_)
            callback(buffer, count);
        // The callback may have closed or dropped the port: only `control`
        // and `dropped` are certain to be there.
        if (control.stop || *dropped)
            return;
        std::this_thread::sleep_for(kAsyncPause);
        if (quit || control.stop)
            return;
    }
}
