#include "test_network.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testsupport {
namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
int closeSocket(Socket s) { return ::closesocket(s); }

// The winsock library for every socket made here, started before main().
const int networking = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
}();

// 127.a.b.c from the process id, so that test programs side by side use
// different addresses; the silent address differs from the camera's in a.
std::string loopbackOfThisProgram(int plane)
{
    const unsigned long id = ::GetCurrentProcessId();
    return "127." + std::to_string(64 + plane * 32 + ((id >> 16) & 31)) + "." + std::to_string((id >> 8) & 255) + "." +
           std::to_string(id & 255);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
int closeSocket(Socket s) { return ::close(s); }
#endif

Socket socketOf(int handle) { return static_cast<Socket>(handle); }

}  // namespace

#ifdef _WIN32
const std::string kCameraAddress = loopbackOfThisProgram(0);
const std::string kEveryAddress = kCameraAddress;
const int kConnectionRefused = WSAECONNREFUSED;

bool inSandbox() { return networking == 0; }

bool underWine() { return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

int run(std::vector<std::string>, int) { throw std::logic_error("run() starts Linux programs"); }

std::string silentAddress()
{
    // Listeners with the smallest backlog, filled by connections nobody
    // accepts: further connection requests get no answer at all, as from a
    // camera that is switched off. What stays open lives as long as the
    // program.
    static const std::string address = loopbackOfThisProgram(1);
    static std::vector<std::unique_ptr<Listener>> listeners;
    static std::vector<Socket> fillers;
    if (!listeners.empty())
        return address;
    for (std::uint16_t port : {std::uint16_t(23), std::uint16_t(2688)}) {
        listeners.push_back(std::make_unique<Listener>(address, port, 0));
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        for (int i = 0;; ++i) {
            if (i == 64)
                throw std::runtime_error("the backlog of " + address + " never filled");
            Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            u_long nonBlocking = 1;
            ::ioctlsocket(s, FIONBIO, &nonBlocking);
            ::connect(s, reinterpret_cast<const sockaddr*>(&where), sizeof where);
            fillers.push_back(s);
            fd_set done;
            FD_ZERO(&done);
            FD_SET(s, &done);
            timeval limit{0, 300000};
            if (::select(0, nullptr, &done, nullptr, &limit) == 0)
                break;  // this one was not answered: the backlog is full
        }
    }
    return address;
}
#else
const std::string kCameraAddress = "192.168.100.100";
const std::string kEveryAddress = "0.0.0.0";
const int kConnectionRefused = ECONNREFUSED;

bool inSandbox()
{
    const char* flag = std::getenv("CAMERA_SANDBOX");
    return flag && std::string(flag) == "1";
}

bool underWine() { return false; }

int waitOrKill(int pid, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "child %d still ran after %d ms: killed\n", pid, timeoutMs);
    ::kill(pid, SIGKILL);
    // A killed child ends at once; only its exit is collected here.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

int run(std::vector<std::string> args, int timeoutMs)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid < 0 ? -1 : waitOrKill(pid, timeoutMs);
}

std::string silentAddress()
{
    if (!inSandbox())
        throw std::runtime_error("silentAddress() changes the network: sandbox only");
    // A veth pair whose far end has no address: frames for 10.77.0.2 reach it
    // and are dropped. The fixed neighbour entry spares the ARP round that
    // would otherwise end in "host unreachable" after a few seconds.
    run({"ip", "link", "add", "silent0", "type", "veth", "peer", "name", "silent1"});
    run({"ip", "link", "set", "silent1", "up"});
    run({"ip", "link", "set", "silent0", "up"});
    run({"ip", "addr", "add", "10.77.0.1/24", "dev", "silent0"});
    run({"ip", "neigh", "replace", "10.77.0.2", "lladdr", "02:00:00:77:00:02", "dev", "silent0"});
    return "10.77.0.2";
}
#endif

Listener::Listener(const std::string& address, std::uint16_t port, int backlog)
{
#ifdef _WIN32
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#else
    Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    if (s == kNoSocket)
        throw std::runtime_error("cannot open a socket");
    socket_ = static_cast<int>(s);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(s, backlog) != 0) {
        closeSocket(s);
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    socklen_t length = sizeof where;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
}

Listener::~Listener() { closeSocket(socketOf(socket_)); }

namespace {

#ifdef _WIN32
void setSendTimeout(int socket, int timeoutMs)
{
    const DWORD limit = static_cast<DWORD>(timeoutMs);
    ::setsockopt(socketOf(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}
#endif

}  // namespace

int Listener::accept(int timeoutMs)
{
    if (!peerReadable(socket_, timeoutMs))
        return -1;
    Socket peer = ::accept(socketOf(socket_), nullptr, nullptr);
    if (peer == kNoSocket)
        return -1;
    // Bounds the plain socket calls made on this end, by the functions below
    // and by tests themselves.
#ifdef _WIN32
    const DWORD limit = kPeerWaitMs;
#else
    const timeval limit{kPeerWaitMs / 1000, (kPeerWaitMs % 1000) * 1000};
#endif
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    return static_cast<int>(peer);
}

#ifdef _WIN32
long peerSend(int socket, const void* data, std::size_t size, int timeoutMs)
{
    // A blocking send, bounded by the socket's send time-out: it is what
    // ends a send that wine never wakes (a peer gone while it waits). A send
    // that waits without blocking turned out many times slower under wine.
    if (timeoutMs != kPeerWaitMs)
        setSendTimeout(socket, timeoutMs);
    const int sent = ::send(socketOf(socket), static_cast<const char*>(data), static_cast<int>(size), 0);
    if (timeoutMs != kPeerWaitMs)
        setSendTimeout(socket, kPeerWaitMs);
    return sent == static_cast<int>(size) ? static_cast<long>(size) : -1;
}
#else
long peerSend(int socket, const void* data, std::size_t size, int timeoutMs)
{
    // Tries first and waits only for room, so a wait has the bound of this
    // call, whatever the socket's own time-out.
    const char* next = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const long sent = ::send(socket, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            next += sent;
            left -= static_cast<std::size_t>(sent);
            continue;
        }
        pollfd waiting{socket, POLLOUT, 0};
        const bool wouldBlock = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        if (!wouldBlock || ::poll(&waiting, 1, timeoutMs) != 1)
            return -1;
    }
    return static_cast<long>(size);
}
#endif

long peerReceive(int socket, void* buffer, std::size_t capacity, int timeoutMs)
{
    if (!peerReadable(socket, timeoutMs))
        return kPeerTimedOut;
    return ::recv(socketOf(socket), static_cast<char*>(buffer), static_cast<int>(capacity), 0);
}

bool peerReadable(int socket, int timeoutMs)
{
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socketOf(socket), &readable);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &readable, nullptr, nullptr, &limit) == 1;
#else
    pollfd waiting{socket, POLLIN, 0};
    return ::poll(&waiting, 1, timeoutMs) == 1;
#endif
}

void peerSetNoDelay(int socket)
{
    int yes = 1;
    ::setsockopt(socketOf(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void peerClose(int socket) { closeSocket(socketOf(socket)); }

ThreadEndMark::~ThreadEndMark()
{
    if (!ended)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *ended = true;
}

Watchdog::Watchdog(std::string what, int timeoutMs)
{
    thread_ = std::thread([this, what = std::move(what), timeoutMs] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (finished_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; }))
            return;
        std::fprintf(stderr, "FAILED: %s did not end within %d ms\n", what.c_str(), timeoutMs);
        std::fflush(stderr);
        std::_Exit(3);
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        finished_.notify_all();
    }
    thread_.join();
}

std::string builtProgram(const std::string& builtPath)
{
#ifdef _WIN32
    // The build names it by its Linux path; under Windows it lies beside
    // this program, found by this program's own Windows path.
    char self[MAX_PATH];
    DWORD length = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string here(self, length);
    return here.substr(0, here.find_last_of('\\') + 1) + builtPath.substr(builtPath.find_last_of('/') + 1);
#else
    return builtPath;
#endif
}

TempFolder::TempFolder()
{
    static std::atomic<unsigned> made{0};
    namespace fs = std::filesystem;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        fs::path candidate = fs::temp_directory_path() /
                             ("pelorus-test-" + std::to_string(stamp) + "-" + std::to_string(made++));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.generic_string();
            return;
        }
        if (error)
            throw std::system_error(error, "cannot create " + candidate.string());
    }
}

#ifdef _WIN32
namespace {

// Deeper than any test's tree; a bound all the same, so that a clean-up
// never runs on.
constexpr int kDeepestCleanUp = 64;
// 2 s in steps of 10 ms.
constexpr int kFolderInUseTries = 200;

// A program the test started in the folder keeps it in use for a moment
// after it has ended, under wine until the wine server has let go of it.
void removeFolderWhenFree(const std::wstring& path)
{
    for (int tries = 0; tries < kFolderInUseTries; ++tries) {
        if (::RemoveDirectoryW(path.c_str()) || ::GetLastError() != ERROR_SHARING_VIOLATION)
            return;
        ::Sleep(10);
    }
}

// Removes the folder at path, which is in the prefixed form that the system
// takes literally, with its entries, and leaves what cannot go.
// std::filesystem goes through the classic form, where a name that ends in
// a dot or a space reaches another file and "x\..." is x itself: its
// remove_all never ends over the names that the path tests make. A link or
// a junction is removed itself, never entered.
void removeLiterally(const std::wstring& path, int depth)
{
    std::vector<WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                entries.push_back(found);
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    for (const WIN32_FIND_DATAW& entry : entries) {
        const std::wstring inner = path + L"\\" + entry.cFileName;
        const DWORD attributes = entry.dwFileAttributes;
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // Read-only entries the test made are no reason to leave anything behind.
        if (!link && (attributes & FILE_ATTRIBUTE_READONLY)) {
            const DWORD kept = attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
            ::SetFileAttributesW(inner.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL);
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!link && depth < kDeepestCleanUp)
                removeLiterally(inner, depth + 1);
            ::RemoveDirectoryW(inner.c_str());
        } else {
            ::DeleteFileW(inner.c_str());
        }
    }
    removeFolderWhenFree(path);
}

}  // namespace
#endif

TempFolder::~TempFolder()
{
    namespace fs = std::filesystem;
#ifdef _WIN32
    std::wstring path = fs::path(path_).make_preferred().wstring();
    if (path.rfind(L"\\\\", 0) == 0)
        path = L"\\\\?\\UNC\\" + path.substr(2);
    else
        path = L"\\\\?\\" + path;
    removeLiterally(path, 0);
#else
    std::error_code error;
    // Read-only entries the test made are no reason to leave anything behind.
    for (auto it = fs::recursive_directory_iterator(path_, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(path_, error);
#endif
}

}  // namespace testsupport
