// Throughput of the firmware sender over an ordinary Ethernet-sized link:
// a veth pair with MTU 1500 between this network namespace (the PC) and a
// second one (the camera) in which an acknowledging receiver runs. Prints
// the transfer rate beside the stop-and-wait bound of the same link: one
// 2048-byte payload per measured round trip.
//
// Runs only inside the camera sandbox (it builds links and namespaces):
//   camera-sandbox firmware_sender_benchmark [--size-mib N] [--delay-ms N]
// --delay-ms adds a netem delay on the PC's side of the link when the
// kernel has netem.

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fake_receiver.h"
#include "firmware_sender.h"
#include "package_builder.h"
#include "test_network.h"

using Clock = std::chrono::steady_clock;
using testsupport::run;

namespace {

const char kNamespace[] = "camera-bench";
const char kCamera[] = "192.168.100.100";
const char kPc[] = "192.168.100.1";

// Runs work on a thread that lives in the camera's network namespace;
// sockets made there stay there.
template <typename Work>
void inCameraNamespace(Work work)
{
    std::thread thread([&] {
        int fd = ::open((std::string("/run/netns/") + kNamespace).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            std::perror("setns");
            std::exit(1);
        }
        ::close(fd);
        work();
    });
    thread.join();
}

int tcpSocket()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    return fd;
}

sockaddr_in addressOf(const char* ip, int port)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &where.sin_addr);
    return where;
}

// Mean time of a two-byte exchange across the link, as the answers of the
// transfer travel.
double roundTripMicros(int rounds)
{
    int listener = -1;
    inCameraNamespace([&] {
        listener = tcpSocket();
        sockaddr_in where = addressOf(kCamera, 7);
        ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(listener, 1);
    });
    std::thread echo([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        int yes = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        char two[2];
        while (::recv(peer, two, 2, MSG_WAITALL) == 2)
            ::send(peer, two, 2, 0);
        ::close(peer);
    });
    int client = tcpSocket();
    sockaddr_in where = addressOf(kCamera, 7);
    if (::connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    char two[2] = {0x5A, 0x01};
    for (int i = 0; i < 100; ++i) {  // warm up
        ::send(client, two, 2, 0);
        ::recv(client, two, 2, MSG_WAITALL);
    }
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        ::send(client, two, 2, 0);
        ::recv(client, two, 2, MSG_WAITALL);
    }
    double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
    ::close(client);
    echo.join();
    ::close(listener);
    return micros;
}

}  // namespace

int main(int argc, char** argv)
{
    long sizeMib = 64;
    int delayMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--size-mib")
            sizeMib = std::atol(argv[i + 1]);
        else if (option == "--delay-ms")
            delayMs = std::atoi(argv[i + 1]);
    }
    if (!testsupport::inSandbox()) {
        std::fprintf(stderr, "firmware_sender_benchmark builds links and namespaces: run it in the camera sandbox\n");
        return 2;
    }

    // The link: PC side here, camera side in its own namespace.
    if (run({"ip", "netns", "add", kNamespace}) != 0 ||
        run({"ip", "link", "add", "pc0", "type", "veth", "peer", "name", "cam0", "netns", kNamespace}) != 0) {
        std::fprintf(stderr, "cannot build the link\n");
        return 1;
    }
    run({"ip", "link", "set", "pc0", "mtu", "1500", "up"});
    run({"ip", "addr", "add", std::string(kPc) + "/24", "dev", "pc0"});
    run({"ip", "-n", kNamespace, "link", "set", "lo", "up"});
    run({"ip", "-n", kNamespace, "link", "set", "cam0", "mtu", "1500", "up"});
    run({"ip", "-n", kNamespace, "addr", "add", std::string(kCamera) + "/24", "dev", "cam0"});
    std::string delayNote = "none";
    if (delayMs > 0) {
        if (run({"tc", "qdisc", "add", "dev", "pc0", "root", "netem", "delay", std::to_string(delayMs) + "ms"}) == 0)
            delayNote = std::to_string(delayMs) + " ms (netem, PC side)";
        else
            delayNote = "requested but netem is not available in this kernel";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // links come up

    const double rtt = roundTripMicros(10000);

    const std::string package = "/tmp/benchmark-package.bin";
    {
        std::string bytes(static_cast<std::size_t>(sizeMib) << 20, '\0');
        std::mt19937 random(1);
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            std::uint32_t word = random();
            std::memcpy(&bytes[i], &word, 4);
        }
        camera_testing::write_file(package, bytes);
    }

    std::unique_ptr<testsupport::FakeReceiver> receiver;
    inCameraNamespace([&] {
        receiver = std::make_unique<testsupport::FakeReceiver>(kCamera, 2688);
        receiver->keepFrames(false);
    });
    auto start = Clock::now();
    bool completed = sendFirmware(package, kCamera, [](int) {});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    receiver->waitForEnd(5000);
    bool intact = receiver->payload() == camera_testing::read_file(package);
    receiver.reset();
    std::remove(package.c_str());

    const double mib = static_cast<double>(sizeMib);
    const double bound = 2048.0 / (rtt * 1e-6) / (1 << 20);
    std::printf("link: veth pair, MTU 1500, added delay: %s\n", delayNote.c_str());
    std::printf("round trip (2-byte exchange, mean of 10000): %.1f us\n", rtt);
    std::printf("package: %.0f MiB in %.2f s, completed=%s, delivered intact=%s\n", mib, seconds,
                completed ? "yes" : "no", intact ? "yes" : "no");
    std::printf("sender throughput: %.2f MiB/s\n", mib / seconds);
    std::printf("stop-and-wait bound (2048 bytes per round trip): %.2f MiB/s\n", bound);
    return completed && intact ? 0 : 1;
}
