#include "telnet_service.h"

#include <crypt.h>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "test_network.h"

namespace testsupport {
namespace {

constexpr int kStartMs = 10000;
constexpr int kEndMs = 5000;

}  // namespace

TelnetService::TelnetService(const std::string& rootPassword)
{
    if (!inSandbox())
        throw std::runtime_error("the telnet service runs only inside the camera sandbox");
    // A shadow file that knows only root, with a SHA-512 crypt hash.
    shadow_ = "/run/camera-sim/test-shadow";
    run({"mkdir", "-p", "/run/camera-sim"});
    const char* hash = crypt(rootPassword.c_str(), "$6$pelorustest$");
    if (!hash || hash[0] != '$')
        throw std::runtime_error("crypt failed");
    std::ofstream(shadow_) << "root:" << hash << ":19000:0:99999:7:::\n";

    int ready[2];
    if (pipe(ready) != 0)
        throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(ready[1], 1);
        close(ready[0]);
        close(ready[1]);
        std::string listen = std::string(kCameraAddress) + ":23";
        execl(CAMERA_TELNETD, CAMERA_TELNETD, "--listen", listen.c_str(), "--shadow", shadow_.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    // The service says it listens before anything else; a service that
    // neither says so nor ends within the time counts as not started.
    char line[16] = {};
    ssize_t n = -1;
    pollfd said{ready[0], POLLIN, 0};
    if (poll(&said, 1, kStartMs) == 1)
        n = read(ready[0], line, sizeof line - 1);
    close(ready[0]);
    if (n <= 0 || std::string(line).find("listening") != 0) {
        kill(pid_, SIGKILL);
        waitOrKill(pid_, kEndMs);
        throw std::runtime_error("the telnet service did not start");
    }
}

TelnetService::~TelnetService()
{
    // Sessions are children of the service; the sandbox ends any that
    // outlive it when the test program ends.
    kill(pid_, SIGTERM);
    waitOrKill(pid_, kEndMs);
    unlink(shadow_.c_str());
}

}  // namespace testsupport
