#include "telnet_client.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

std::string telnetReceiveBuffer;
std::mutex telnetReceiveMutex;

namespace {

constexpr int kTelnetPort = 23;
constexpr int kConnectTimeoutMs = 1000;
constexpr std::size_t kReceiveSize = 4096;
// The receive thread waits for text at most this long at a time, to see
// whether the client is ending: not every system wakes a waiting receive
// when the socket is shut down. It waits for readability rather than with
// a receive time-out, since a receive that timed out leaves a Winsock
// socket in no defined state, and the camera is quiet for seconds while it
// unpacks.
constexpr int kReceiveSliceMs = 100;

void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// What the camera sends before the login goes to standard output; a camera
// that echoes the password must not put it there.
std::string withoutPassword(std::string text, const std::string& password)
{
    if (password.empty())
        return text;
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at))
        text.replace(at, password.size(), std::string(password.size(), '*'));
    return text;
}

// Runs the body of one of the client's threads. An exception escaping a
// thread would end the program; here it ends only that thread's work, with
// a line on standard error.
template <typename Body>
bool runGuarded(const char* thread, Body body) noexcept
{
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: telnet %s thread: %s\n", thread, e.what());
    } catch (...) {
        std::fprintf(stderr, "Error: telnet %s thread: unknown exception\n", thread);
    }
    return false;
}

}  // namespace

void onTelnetReceive(std::vector<std::string> chunks)
{
    for (const std::string& chunk : chunks)
        telnetReceiveBuffer += chunk;
}

void dumpReceiveBuffer()
{
    std::lock_guard<std::mutex> lock(telnetReceiveMutex);
    writeOut(telnetReceiveBuffer);
    telnetReceiveBuffer.clear();
}

std::string copyReceiveBuffer()
{
    std::lock_guard<std::mutex> lock(telnetReceiveMutex);
    return telnetReceiveBuffer;
}

telnetClient::telnetClient(std::string ip, std::string password, ReceiveCallback onReceive)
    : onReceive(std::move(onReceive)), password(std::move(password))
{
    // The password goes out as one line: a line break inside it would turn
    // its rest into a shell command, a zero byte would cut it short.
    if (this->password.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument("invalid password");
    int started = platform::startNetworking();
    if (started != 0) {
        std::cerr << "WSAStartup failed: " << started << std::endl;
        throw std::invalid_argument("initializeWinSock error");
    }
    if (!sock.open()) {
        std::cerr << "Error at socket(): " << platform::lastSocketError() << std::endl;
        throw std::invalid_argument("createSocket error");
    }
    if (connectToServer(ip.c_str(), kTelnetPort) < 0)
        throw std::invalid_argument("connectToServer error");
    // Both threads are owned and joined: a detached thread is not certain to
    // run at all under every threads library, and a client waiting on one
    // that never ran would never end.
    callbacker = std::thread([this] { callbackLoop(); });
    try {
        receiver = std::thread([this] {
            if (!runGuarded("receive", [this] { receiveLoop(); }))
                closed = true;  // nothing is received any more
        });
    } catch (...) {
        stopCallbacks();
        sock.close();
        throw;
    }
}

telnetClient::~telnetClient()
{
    // Ends the receive thread's wait (at once where the shutdown wakes it,
    // else within one receive slice); after it has gone no callback becomes
    // due, and the callback thread runs those still due and ends before the
    // members they use go away.
    stopping = true;
    sock.shutdownBoth();
    if (receiver.joinable())
        receiver.join();
    stopCallbacks();
    sock.close();
}

int telnetClient::connectToServer(const char* ip, int port)
{
    platform::ConnectResult result = sock.connect(ip, static_cast<std::uint16_t>(port), kConnectTimeoutMs);
    switch (result.status) {
    case platform::ConnectStatus::Connected:
        return 0;
    case platform::ConnectStatus::InvalidAddress:
        std::cerr << "Invalid address: " << ip << std::endl;
        break;
    case platform::ConnectStatus::ImmediateError:
        std::cerr << "Immediate connect error: " << result.code << std::endl;
        break;
    case platform::ConnectStatus::TimedOut:
        std::cerr << "Connect timeout (" << kConnectTimeoutMs << " ms)" << std::endl;
        break;
    case platform::ConnectStatus::WaitFailed:
        std::cerr << "Select error: " << result.code << std::endl;
        break;
    case platform::ConnectStatus::Failed:
        std::cerr << "Connect failed: " << result.code << std::endl;
        break;
    }
    sock.close();
    return -1;
}

int telnetClient::sendLine(std::string text)
{
    std::string line(text.c_str());
    line += '\n';
    std::lock_guard<std::mutex> lock(sendMutex);
    platform::IoResult result = sock.sendAll(line.data(), line.size());
    return result.status == platform::IoStatus::Ok ? static_cast<int>(result.bytes) : -1;
}

int telnetClient::send(std::string command)
{
    if (!loggedIn || closed)
        return -1;
    return sendLine(std::move(command));
}

int telnetClient::waitLogin()
{
    if (loggedIn)
        return 0;
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (loggedIn)
            return 0;
    }
    return -1;
}

void telnetClient::receiveLoop()
{
    char buffer[kReceiveSize];
    for (;;) {
        // Not every system ends the receives after a shutdown while the
        // camera goes on talking: the client that is ending stops here.
        if (stopping) {
            closed = true;
            writeOut("Connection closed\n");
            return;
        }
        platform::IoResult result = sock.waitReadable(kReceiveSliceMs);
        if (result.status == platform::IoStatus::Ok)
            result = sock.receiveSome(buffer, sizeof buffer);  // returns at once: something is there
        if (result.status == platform::IoStatus::TimedOut && !stopping)
            continue;  // a quiet camera: only the slice ended
        if (result.status != platform::IoStatus::Ok) {
            closed = true;
            if (result.status == platform::IoStatus::Closed || stopping)
                writeOut("Connection closed\n");
            else
                std::cerr << "Recv failed: " << result.error << std::endl;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(telnetReceiveMutex);
            pendingChunks.emplace_back(buffer, result.bytes);
        }
        callbackDue();
    }
}

void telnetClient::callbackDue()
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    ++dueCallbacks;
    callbacksChanged.notify_one();
}

void telnetClient::callbackLoop()
{
    std::unique_lock<std::mutex> lock(callbackMutex);
    for (;;) {
        callbacksChanged.wait(lock, [this] { return dueCallbacks > 0 || receiveEnded; });
        if (dueCallbacks == 0)
            return;
        --dueCallbacks;
        lock.unlock();
        runGuarded("callback", [this] { receiveCallBack(); });
        lock.lock();
    }
}

void telnetClient::stopCallbacks()
{
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        receiveEnded = true;
        callbacksChanged.notify_one();
    }
    if (callbacker.joinable())
        callbacker.join();
}

void telnetClient::receiveCallBack()
{
    std::lock_guard<std::mutex> lock(telnetReceiveMutex);
    // Taken whatever happens below, so that no chunk is handed on twice.
    struct ClearPending {
        std::vector<std::string>& chunks;
        ~ClearPending() { chunks.clear(); }
    } clearPending{pendingChunks};
    std::string text;
    for (const std::string& chunk : pendingChunks)
        text += chunk;

    if (loggedIn) {
        if (onReceive)
            onReceive(pendingChunks);
    } else {
        writeOut(withoutPassword(text, password));
        if (text.find("login:") != std::string::npos) {
            sendLine("root");
        } else if (text.find("Password:") != std::string::npos) {
            sendLine(password);
        } else if (text.find('@') != std::string::npos) {
            // The prompt itself never reaches onReceive.
            loggedIn = true;
        } else if (text.find("Login incorrect") != std::string::npos) {
            writeOut("telnetClient::receiveCallBack365telnet Login failed!\n");
        }
    }
}
