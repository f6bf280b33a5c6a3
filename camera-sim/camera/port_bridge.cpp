// Carries TCP connections from this machine's loopback into the simulated
// camera's network, where Pelorus runs beside the camera: a VNC viewer on
// this machine (or through an SSH tunnel to it) reaches the window that Qt's
// VNC platform serves in there.
//
//   camera-port-bridge --netns /proc/PID/ns/net --listen PORT --to PORT
//
// Listens on 127.0.0.1:PORT here, then moves into the camera's network; each
// connection is joined to 127.0.0.1:PORT there. Runs until it is killed.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "camera-port-bridge: %s: %s\n", what, std::strerror(errno));
    return 1;
}

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Copies both ways until either side ends.
void relay(int a, int b)
{
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0)
                    return;
                sent += m;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string netns;
    int listenPort = 0;
    int toPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--netns")
            netns = argv[i + 1];
        else if (option == "--listen")
            listenPort = std::atoi(argv[i + 1]);
        else if (option == "--to")
            toPort = std::atoi(argv[i + 1]);
    }
    if (netns.empty() || listenPort <= 0 || listenPort > 65535 || toPort <= 0 || toPort > 65535) {
        std::fprintf(stderr, "usage: camera-port-bridge --netns /proc/PID/ns/net --listen PORT --to PORT\n");
        return 2;
    }

    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in here = loopback(listenPort);
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
        ::listen(server, 4) != 0)
        return fail("listening here");

    // Sockets made from now on belong to the camera's network; the
    // listening one stays here.
    const int ns = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
        return fail("entering the camera's network");
    ::close(ns);

    std::signal(SIGCHLD, SIG_IGN);  // connections end on their own
    for (;;) {
        const int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR)
                continue;
            return fail("accept");
        }
        if (::fork() == 0) {
            ::close(server);
            const int inside = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in there = loopback(toPort);
            if (inside >= 0 && ::connect(inside, reinterpret_cast<sockaddr*>(&there), sizeof there) == 0)
                relay(peer, inside);
            _exit(0);
        }
        ::close(peer);
    }
}
