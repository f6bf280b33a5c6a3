#pragma once
// TCP client sockets for the workers that talk to the camera: the telnet
// client and the firmware sender. Connecting is bounded by a time-out (a
// camera that is switched off must not hang the upgrade job), sends are
// always whole, and nothing here ever raises SIGPIPE.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Starts the system's socket library (Winsock 2.2). Returns 0, or the
// library's error code. Nothing to do on POSIX.
int startNetworking();

// The last socket error of the calling thread (errno / WSAGetLastError).
int lastSocketError();

enum class ConnectStatus {
    Connected,
    InvalidAddress,  // not dotted-decimal IPv4 text
    ImmediateError,  // connect failed at once; code holds the error
    TimedOut,        // nothing within the time-out
    WaitFailed,      // the wait itself failed; code holds the error
    Failed,          // the socket reported a failed connect; code holds SO_ERROR
};

struct ConnectResult {
    ConnectStatus status;
    int code;
};

enum class IoStatus { Ok, Closed, TimedOut, Failed };

struct IoResult {
    IoStatus status;
    std::size_t bytes;  // bytes moved before the status was reached
    int error;          // system error for Failed
};

// One IPv4 TCP client socket; closes itself.
class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;

    // Creates the socket. False (with lastSocketError()) on failure.
    bool open();
    bool isOpen() const { return handle_ != kInvalid; }

    // Connects the open socket without blocking longer than timeoutMs, then
    // leaves it in blocking mode. The socket is closed unless it connected.
    ConnectResult connect(const std::string& ipv4, std::uint16_t port, int timeoutMs);

    // Bounds every later blocking receive and send (0: no bound).
    void setTimeouts(int receiveMs, int sendMs);
    void setNoDelay(bool on);

    // Sends every byte or reports why not.
    IoResult sendAll(const void* data, std::size_t size);
    // Waits at most timeoutMs until a receive would return at once: data,
    // the peer's end or an error is there (Ok). TimedOut leaves the socket
    // as it was, so the wait may be repeated as often as needed; a receive
    // that timed out may not be (Winsock leaves its socket in no defined
    // state).
    IoResult waitReadable(int timeoutMs);
    // One receive call of up to capacity bytes.
    IoResult receiveSome(void* buffer, std::size_t capacity);
    // Collects exactly size bytes within timeoutMs in all. When the socket's
    // own receive time-out lies within timeoutMs, the first receive blocks
    // by itself, so an answer that is already on its way costs one call.
    IoResult receiveExactly(void* buffer, std::size_t size, int timeoutMs);

    // Ends both directions; a receive blocked on another thread returns.
    void shutdownBoth();
    void close();

private:
    static constexpr std::intptr_t kInvalid = -1;
    std::intptr_t handle_ = kInvalid;  // fd on POSIX, SOCKET on Windows
    int receiveTimeoutMs_ = 0;         // as last set; 0: receives wait without a limit
};

}  // namespace platform
