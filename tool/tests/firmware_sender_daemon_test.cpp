// The tool's sender against the daemon's own receive server: the two sides
// are written apart (the programs never link together), so this is where a
// disagreement about the frames would show.

#include "firmware_sender.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "download.h"
#include "logger/logger.h"
#include "test_network.h"

using testsupport::kCameraAddress;

namespace {

// The daemon's receive server on port 2688 of the sandbox, in a thread of its
// own, keeping what its callbacks were given.
class DaemonReceiver {
public:
    DaemonReceiver()
    {
        listenFd = upgrade_server_listen(kUpgradePort);
        if (listenFd < 0)
            return;
        File_operate_s ops;
        ops.open = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            received.clear();
            return 0;
        };
        ops.write = [this](const void* data, std::uint32_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            received.append(static_cast<const char*>(data), n);
            return 0;
        };
        ops.close = [this](unsigned char complete) {
            std::lock_guard<std::mutex> lock(mutex);
            closes.push_back(complete);
            changed.notify_all();
        };
        server = std::thread([this, ops] { upgrade_server_serve(listenFd, ops, &stop); });
    }

    ~DaemonReceiver()
    {
        stop = true;
        // The server sees the flag between its own bounded waits; were it
        // not to, the test would end here in seconds with a message.
        testsupport::Watchdog bound("the daemon's receive server", 10000);
        if (server.joinable())
            server.join();
        if (listenFd >= 0)
            ::close(listenFd);
    }

    bool listening() const { return listenFd >= 0; }

    // The close callback runs once the sender has had its last answer; it
    // gets 1 for a complete transfer.
    std::vector<int> waitForCloses(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return closes.size() >= count; });
        return closes;
    }

    std::string bytes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::thread server;
    std::mutex mutex;
    std::condition_variable changed;
    std::string received;
    std::vector<int> closes;
};

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

TEST(SenderToDaemon, TheDaemonStoresThePackageByteForByte)
{
    REQUIRE_SANDBOX();
    // The daemon's code logs; keep its log on the sandbox's /tmp.
    Logger::set_log_file("/tmp/upgrade.log", "upgrade", "info", 262144, 1);
    // One byte, one exact packet, one byte into the next packet, and a
    // package of many packets whose last one is short; zero bytes in the data
    // must not be mistaken for the fill of a short packet.
    // The daemon serves one connection after the other, as on the camera.
    DaemonReceiver daemon;
    ASSERT_TRUE(daemon.listening());
    const std::size_t sizes[] = {1, 2048, 2049, 300 * 1024 + 77};
    std::vector<int> completes;
    for (std::size_t size : sizes) {
        SCOPED_TRACE("package of " + std::to_string(size) + " bytes");
        std::string package = randomBytes(size, static_cast<unsigned>(size));
        package[0] = '\0';
        const std::string path = "/tmp/package.bin";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << package;

        std::vector<int> progress;
        EXPECT_TRUE(sendFirmware(path, kCameraAddress, [&progress](int percent) { progress.push_back(percent); }));

        completes.push_back(1);
        EXPECT_EQ(daemon.waitForCloses(completes.size()), completes) << "the daemon saw a complete transfer";
        EXPECT_TRUE(daemon.bytes() == package) << "received " << daemon.bytes().size() << " bytes";
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), 100);
    }
}

}  // namespace
