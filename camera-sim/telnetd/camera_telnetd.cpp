// Stand-in for the camera's telnet service, for the tool's tests.
//
//   camera-telnetd --listen A.B.C.D:PORT --shadow FILE
//
// Like the small telnet daemons on such cameras it sends its option requests
// and never waits for answers, then runs the real `login` on a
// pseudo-terminal, so "login:", "Password:" and the shell prompt with "@"
// are the real ones. The root password comes from FILE, which is mounted
// over /etc/shadow in a mount namespace of this process only; root's home is
// an empty tmpfs there, so the shell prompt is the system's plain
// "root@camera:~# ". Runs only inside the camera sandbox, because `login`
// writes its records under /var and /run.
//
// Prints "listening" on standard output once connections are accepted;
// serves each connection in a child process until the shell or the peer ends.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int fail(const std::string& what)
{
    std::fprintf(stderr, "camera-telnetd: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

// IAC DO ECHO, IAC DO NAWS, IAC WILL ECHO, IAC WILL SGA.
const unsigned char kOptions[] = {0xFF, 0xFD, 0x01, 0xFF, 0xFD, 0x1F, 0xFF, 0xFB, 0x01, 0xFF, 0xFB, 0x03};

bool writeAll(int fd, const char* data, ssize_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

void serve(int peer)
{
    ::send(peer, kOptions, sizeof kOptions, MSG_NOSIGNAL);
    int master = -1;
    pid_t shell = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (shell < 0)
        _exit(1);
    if (shell == 0) {
        ::close(peer);
        ::setenv("TERM", "vt100", 1);
        ::execl("/bin/login", "login", static_cast<char*>(nullptr));
        _exit(127);
    }
    pollfd fds[2] = {{peer, POLLIN, 0}, {master, POLLIN, 0}};
    char buffer[4096];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents) {
            ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0 || !writeAll(master, buffer, n))
                break;
        }
        if (fds[1].revents) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0 || ::send(peer, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        }
    }
    ::close(master);
    ::kill(shell, SIGHUP);
    ::waitpid(shell, nullptr, 0);
    ::close(peer);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string listen;
    std::string shadow;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--listen")
            listen = argv[i + 1];
        else if (option == "--shadow")
            shadow = argv[i + 1];
    }
    std::size_t colon = listen.rfind(':');
    if (listen.empty() || shadow.empty() || colon == std::string::npos) {
        std::fprintf(stderr, "usage: camera-telnetd --listen A.B.C.D:PORT --shadow FILE\n");
        return 2;
    }
    const char* sandbox = std::getenv("CAMERA_SANDBOX");
    if (!sandbox || std::string(sandbox) != "1") {
        std::fprintf(stderr, "camera-telnetd: runs only inside the camera sandbox\n");
        return 2;
    }

    // Everything below changes mounts and the host name of this process and
    // its children only.
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0)
        return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("making mounts private");
    if (::mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0)
        return fail("mounting " + shadow + " over /etc/shadow");
    if (::mount("camera-root", "/root", "tmpfs", 0, "mode=0700") != 0)
        return fail("mounting an empty /root");
    ::sethostname("camera", 6);

    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, listen.substr(0, colon).c_str(), &address.sin_addr) != 1)
        return fail("address " + listen);
    if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(server, 8) != 0)
        return fail("listening on " + listen);
    std::signal(SIGCHLD, SIG_IGN);  // sessions reap themselves
    std::printf("listening\n");
    std::fflush(stdout);

    for (;;) {
        int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR)
                continue;
            return fail("accept");
        }
        pid_t child = ::fork();
        if (child == 0) {
            ::close(server);
            std::signal(SIGCHLD, SIG_DFL);
            serve(peer);
        }
        ::close(peer);
    }
}
