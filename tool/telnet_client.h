#pragma once
// The tool's client for the camera's telnet service: a plain TCP connection
// to port 23 that logs in as "root" by itself and then carries shell command
// lines. It negotiates nothing: the option bytes the camera sends are taken
// as text, and every line goes out with a bare line feed.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

// Shell output of the current job after the login, guarded by
// telnetReceiveMutex together with every client's pending chunks.
extern std::string telnetReceiveBuffer;
extern std::mutex telnetReceiveMutex;

// The callback the jobs give their client: appends the chunks to
// telnetReceiveBuffer. Called with telnetReceiveMutex held.
void onTelnetReceive(std::vector<std::string> chunks);
// Writes telnetReceiveBuffer to standard output and empties it.
void dumpReceiveBuffer();
std::string copyReceiveBuffer();

class telnetClient {
public:
    using ReceiveCallback = std::function<void(std::vector<std::string>)>;

    // Connects to ip on port 23 (1 s at most) and starts logging in. Throws
    // std::invalid_argument when that cannot start; a password holding a
    // line break or a zero byte is refused before anything is sent.
    telnetClient(std::string ip, std::string password, ReceiveCallback onReceive);
    // Joins the client's threads, the callback thread among them: a client
    // must never be destroyed from inside its own callback.
    ~telnetClient();
    telnetClient(const telnetClient&) = delete;
    telnetClient& operator=(const telnetClient&) = delete;

    // 0 when connected; -1 after closing the socket.
    int connectToServer(const char* ip, int port);
    // Sends the text and a line feed whatever the login state: bytes sent or -1.
    int sendLine(std::string text);
    // As sendLine, but -1 without sending unless logged in and still connected.
    int send(std::string command);
    // 0 once logged in; -1 when no shell prompt came within 500 ms.
    int waitLogin();

private:
    void receiveLoop();
    void receiveCallBack();
    void callbackLoop();
    void callbackDue();
    void stopCallbacks();

    platform::TcpClient sock;
    std::vector<std::string> pendingChunks;
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> stopping{false};  // the client is being destroyed
    ReceiveCallback onReceive;
    std::string password;

    std::mutex sendMutex;  // keeps concurrent lines whole
    // One callback per received chunk, all on the one callback thread: the
    // receive loop counts them due, the callback thread runs them in turn.
    std::mutex callbackMutex;
    std::condition_variable callbacksChanged;
    int dueCallbacks = 0;
    bool receiveEnded = false;  // no callback becomes due any more
    std::thread callbacker;
    std::thread receiver;
};
