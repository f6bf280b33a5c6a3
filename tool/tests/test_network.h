#pragma once
// Network and file plumbing for tests. On Linux everything here acts on the
// network namespace of the calling process, so it is only used inside the
// camera sandbox, which gives every test case a fresh namespace holding
// nothing but loopback and the camera's address. Under Windows each test
// program takes loopback addresses of its own instead (all of 127.0.0.0/8 is
// loopback there too), so test programs running side by side never meet.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// The address the camera's services listen on in tests: on Linux the one the
// sandbox puts on loopback, under Windows this program's loopback address.
extern const std::string kCameraAddress;

// Where a listener takes connections for any address of the test's: every
// address on Linux (inside the namespace); under Windows, where tests keep to
// loopback, this program's camera address.
extern const std::string kEveryAddress;

// The system's code for a refused connection (ECONNREFUSED, WSAECONNREFUSED).
extern const int kConnectionRefused;

// True where the tests may listen and connect: inside the camera sandbox on
// Linux; always under Windows, where the addresses are the program's own.
bool inSandbox();

// True when this Windows program runs under wine rather than on Windows.
bool underWine();

// An address where a connect to the camera's ports (23, 2688) neither
// succeeds nor fails, it just waits. On Linux a link whose far end swallows
// every packet; under Windows a loopback address whose listeners have a full
// backlog, so the system drops every further connection request unanswered.
std::string silentAddress();

// Runs a program from an argument vector and returns its exit status, or -1
// when it was killed or ran longer than timeoutMs (Linux).
int run(std::vector<std::string> argv, int timeoutMs = 30000);

#ifndef _WIN32
// Waits for the child pid to end, at most timeoutMs, and kills it when it is
// still running then. Its exit status, or -1 when it had to be killed or did
// not exit normally.
int waitOrKill(int pid, int timeoutMs);
#endif

// A listening TCP socket.
class Listener {
public:
    Listener(const std::string& address, std::uint16_t port, int backlog = 8);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }
    // The next connection, or -1 when none arrives in time.
    int accept(int timeoutMs);

private:
    int socket_ = -1;
    std::uint16_t port_ = 0;
};

// How long the test's end of a connection waits for the other end to take
// or give something before it gives up: far above any healthy pause, far
// below ctest's time-out, so that a stuck peer fails the test, not hangs it.
constexpr int kPeerWaitMs = 10000;

// The test's own end of a connection (from Listener::accept, which gives it
// send and receive time-outs of kPeerWaitMs for the system's plain calls).
// Sends never raise SIGPIPE.
// peerSend sends everything: the size, or -1 when the connection failed or
// the send waited timeoutMs (under wine a blocking send to a peer that has
// gone may never be woken otherwise).
long peerSend(int socket, const void* data, std::size_t size, int timeoutMs = kPeerWaitMs);
// What one receive gave (0 at the end of the connection), -1 when it
// failed, or kPeerTimedOut when nothing came within timeoutMs.
constexpr long kPeerTimedOut = -2;
long peerReceive(int socket, void* buffer, std::size_t capacity, int timeoutMs = kPeerWaitMs);
// True when something (data or the end) can be read within the time.
bool peerReadable(int socket, int timeoutMs);
void peerSetNoDelay(int socket);
void peerClose(int socket);

// Ends the test program with a message when the guarded part of a test
// (a join, the end of a client) has not finished within the time: a fault
// then shows in seconds, not as ctest's time-out much later.
class Watchdog {
public:
    Watchdog(std::string what, int timeoutMs);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;
};

// Marks the end of the thread that holds it as a thread_local: such objects
// go only when their thread ends, after all of its work, and this one takes
// a while longer still before it sets the flag. A flag set once an owner has
// ended its threads shows that the owner joined the threads themselves,
// rather than waiting for the work they did and letting them go.
struct ThreadEndMark {
    std::atomic<bool>* ended = nullptr;
    ~ThreadEndMark();
};

// Whether a join also waits for the joined thread's thread-local objects.
// The threads library of mingw-w64 lets a join return once the thread's
// function has returned, while they may still be going.
#ifdef _WIN32
constexpr bool kJoinWaitsForThreadLocals = false;
#else
constexpr bool kJoinWaitsForThreadLocals = true;
#endif

// A program of the build that a test starts, given by its path in the
// build (a compile definition): that path on Linux, and under Windows the
// program of that name beside the test program.
std::string builtProgram(const std::string& builtPath);

// A folder of the test's own under the system's temporary folder, removed
// with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport

#define REQUIRE_SANDBOX()                                                  \
    do {                                                                   \
        if (!::testsupport::inSandbox())                                   \
            GTEST_SKIP() << "runs only inside the camera sandbox";         \
    } while (0)
