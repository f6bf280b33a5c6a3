#include "test_network.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

bool inSandbox()
{
    const char* flag = std::getenv("CAMERA_SANDBOX");
    return flag && std::string(flag) == "1";
}

int run(std::vector<std::string> args)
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
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

Listener::Listener(const std::string& address, std::uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd_, 8) != 0)
        throw std::runtime_error("cannot listen on " + address);
    socklen_t length = sizeof where;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
}

Listener::~Listener() { ::close(fd_); }

int Listener::accept(int timeoutMs)
{
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) != 1)
        return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace testsupport
