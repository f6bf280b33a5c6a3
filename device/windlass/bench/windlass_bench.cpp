// Throughput of the daemon's receive and unpack paths, and its peak memory.
//
//   camera-sandbox windlass_bench [MiB]     (default 64; target run_windlass_bench)
//
// Starts the real daemon, sends it a package of about MiB mebibytes over
// loopback, waits until it has decrypted and unpacked it, and prints:
//   receive   MiB/s from the handshake to the finish frame's answer
//   unpack    MiB/s of the daemon's unpack (cipher stand-in, gunzip, untar)
//   gunzip+untar  MiB/s of the daemon's own part (no cipher), in this process
//   peak RSS  of the daemon process (VmHWM), which must not grow with the size
// It needs the camera sandbox: it writes under "/var" and runs `cipher`.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "log_watch.h"
#include "package_builder.h"
#include "rsa_verify.h"
#include "transfer_writer.h"
#include "zlib_uncompress.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

std::string status_field(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "?";
}

std::vector<camera_testing::TarEntry> payload(std::size_t total)
{
    // Four files of noise, so the package is as large as its payload.
    std::vector<camera_testing::TarEntry> entries;
    for (int i = 0; i < 4; ++i)
        for (auto& e : camera_testing::with_signature("bench/part" + std::to_string(i),
                                                      camera_testing::noise(total / 4, i + 1)))
            entries.push_back(e);
    return entries;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("CAMERA_SANDBOX")) {
        std::fprintf(stderr, "run me inside the camera sandbox: camera-sandbox %s [MiB]\n", argv[0]);
        return 2;
    }
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    windlass_testing::use_test_log();

    std::printf("building a package of %zu MiB...\n", mib);
    const auto entries = payload(mib * 1024 * 1024);
    const std::string decrypted =
        camera_testing::make_decrypted(1, camera_testing::gzip(camera_testing::make_tar(entries), 1));
    const std::string package = camera_testing::encrypt(decrypted);

    // The daemon, as the camera runs it.
    char program[] = WINDLASS_PROGRAM, l[] = "-l", dir[] = "/tmp/bench-logs";
    char* daemon_argv[] = {program, l, dir, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t daemon = -1;
    if (::posix_spawn(&daemon, program, &actions, nullptr, daemon_argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", program);
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    std::unique_ptr<windlass_testing::TransferWriter> writer;
    for (int i = 0; i < 250; ++i) {
        writer = std::make_unique<windlass_testing::TransferWriter>(kUpgradePort);
        if (writer->connected())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int result = 0;
    const auto send_start = Clock::now();
    if (!writer->connected() || !writer->send_package(package)) {
        std::fprintf(stderr, "the transfer failed\n");
        result = 1;
    }
    const double send_s = seconds_since(send_start);
    writer->close();

    // The daemon unpacks right after the finish frame; it is done once its
    // working files are gone and the last file stands.
    const auto unpack_start = Clock::now();
    while (result == 0 && !(exists("/var/bench/part3.sig") && !exists("/var/upgrade.tar.gz") &&
                            !exists(kDecryptedPackage) && !exists(kPackageArchive))) {
        if (seconds_since(unpack_start) > 300) {
            std::fprintf(stderr, "the daemon did not unpack the package\n");
            result = 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double unpack_s = seconds_since(unpack_start);
    const std::string peak = status_field(daemon, "VmHWM");
    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);

    // The daemon's own share of the unpack, without the stand-in cipher:
    // inflate and walk the archive of the decrypted package.
    camera_testing::write_file("/var/bench.dec", decrypted);
    auto start = Clock::now();
    const int fd = ::open("/var/bench.dec", O_RDONLY);
    ::lseek(fd, 1, SEEK_SET);
    gzFile in = gzdopen(fd, "rb");
    FILE* out = std::fopen(kPackageArchive, "wb");
    std::vector<std::string> list;
    if (!in || !out || gz_uncompress(in, out) != 0 || tar_uncompress(kPackageArchive, list) != 0 ||
        list.size() != entries.size())
        result = 1;
    const double own_s = seconds_since(start);
    std::remove(kPackageArchive);

    const double size = static_cast<double>(package.size()) / kMiB;
    std::printf("package          %.1f MiB\n", size);
    std::printf("receive          %.1f MiB/s (%.2f s)\n", size / send_s, send_s);
    std::printf("unpack (daemon)  %.1f MiB/s (%.2f s, cipher stand-in included)\n", size / unpack_s, unpack_s);
    std::printf("gunzip+untar     %.1f MiB/s (%.2f s)\n", size / own_s, own_s);
    std::printf("daemon peak RSS  %s\n", peak.c_str());
    return result;
}
