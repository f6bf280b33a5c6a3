// The daemon's unpack and signature check beside the reference tools, and its
// peak memory through a whole install, in one run:
//
//   camera-sandbox windlass_bench [--runs N] [--unpack-mib N,...] [--verify-mib N] [--rss-mib N,...]
//
// (defaults: 5 runs; unpack at 64 and 256 MiB; verify 256 MiB in 4 files;
// peak memory at 8, 64 and 256 MiB; target run_windlass_bench).
//   gunzip + ustar walk  the daemon's own unpack of a decrypted package, beside
//                        `tar xzf` of the same gzip'd archive into tmpfs (and
//                        `pigz -dc | tar x` when pigz is there)
//   signature check      the list check over 4 signed files, beside
//                        `openssl dgst -sha256 -verify` over the same files
//   peak RSS             of the real daemon (VmHWM) from the transfer through
//                        receive, unpack, verify and install, with the cipher
//                        stand-in's beside it
// Times are medians of the runs. It needs the camera sandbox: it writes
// under "/var" and "/customer" and runs `cipher`.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "camera_files.h"
#include "sandbox_guard.h"
#include "download.h"
#include "eventually.h"
#include "install_camera.h"
#include "log_watch.h"
#include "package_builder.h"
#include "rsa_verify.h"
#include "run_program.h"
#include "transfer_writer.h"
#include "zlib_uncompress.h"

#include <mbedtls/sha256.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using camera_testing::median;
using camera_testing::print_figure;

constexpr int kFiles = 4;

double seconds_of(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool have(const std::string& program) { return run_program({"sh", "-c", "command -v " + program + " >/dev/null"}) == 0; }

std::string status_field(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "?";
}

std::vector<std::size_t> sizes(const std::string& text)
{
    std::vector<std::size_t> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(std::strtoul(item.c_str(), nullptr, 10));
    return out;
}

// Four files of noise, as large together as the package: firmware images
// are compressed already, so gzip cannot shrink them either.
std::vector<windlass_testing::PackageFile> payload(std::size_t mib)
{
    std::vector<windlass_testing::PackageFile> files;
    for (int i = 0; i < kFiles; ++i)
        files.push_back({"bench/part" + std::to_string(i), camera_testing::noise((mib << 20) / kFiles, i + 1)});
    return files;
}

void unpack_figures(std::size_t mib, int runs)
{
    std::vector<camera_testing::TarEntry> entries;
    for (auto& f : payload(mib))
        for (auto& e : camera_testing::with_signature(f.name, f.data))
            entries.push_back(e);
    const std::string gz = camera_testing::gzip(camera_testing::make_tar(entries), 1);
    entries.clear();
    camera_testing::write_file("/var/bench.dec", camera_testing::make_decrypted(1, gz));
    camera_testing::write_file("/tmp/bench.tar.gz", gz);
    const bool pigz = have("pigz");

    std::vector<double> own, tar, pigz_tar;
    for (int i = 0; i < runs; ++i) {
        run_program({"rm", "-rf", "/var/bench", "/tmp/out"});
        std::vector<std::string> list;
        own.push_back(seconds_of([&] {
            const int fd = ::open("/var/bench.dec", O_RDONLY | O_CLOEXEC);
            ::lseek(fd, 1, SEEK_SET);
            gzFile in = gzdopen(fd, "rb");
            FILE* out = std::fopen(kPackageArchive, "wb");
            if (!in || !out || gz_uncompress(in, out) != 0 || tar_uncompress(kPackageArchive, list) != 0)
                std::fprintf(stderr, "the unpack failed\n");
            // The daemon's staging file goes as part of its unpack.
            std::remove(kPackageArchive);
        }));
        if (list.size() != 2 * kFiles)
            std::fprintf(stderr, "the unpack listed %zu files\n", list.size());

        ::mkdir("/tmp/out", 0755);
        tar.push_back(seconds_of([] { run_program({"tar", "xzf", "/tmp/bench.tar.gz", "-C", "/tmp/out"}); }));
        if (pigz) {
            run_program({"rm", "-rf", "/tmp/out"});
            ::mkdir("/tmp/out", 0755);
            pigz_tar.push_back(
                seconds_of([] { run_program({"sh", "-c", "pigz -dc /tmp/bench.tar.gz | tar xf - -C /tmp/out"}); }));
        }
    }
    run_program({"rm", "-rf", "/var/bench", "/tmp/out", "/var/bench.dec", "/tmp/bench.tar.gz"});
    const std::string what = "gunzip + ustar walk, " + std::to_string(mib) + " MiB";
    print_figure(what, median(own), "s", median(tar), "tar xzf into tmpfs", "<= 0.75");
    if (pigz)
        print_figure(what, median(own), "s", median(pigz_tar), "pigz -dc | tar x into tmpfs", "none");
}

void verify_figures(std::size_t mib, int runs)
{
    const windlass_testing::TestKey key = windlass_testing::TestKey::rsa(2048, 12);
    windlass_testing::install_public_key(key.public_pem());
    std::vector<std::string> list;
    ::mkdir("/var/bench", 0755);
    const auto files = payload(mib);
    for (auto& f : files) {
        const std::string path = "/var/" + f.name;
        camera_testing::write_file(path, f.data);
        camera_testing::write_file(path + ".sig", key.sign(f.data));
        list.push_back(path);
        list.push_back(path + ".sig");
    }
    std::vector<double> own, openssl, hash;
    for (int i = 0; i < runs; ++i) {
        own.push_back(seconds_of([&] {
            if (rsa_verify(list) != 0)
                std::fprintf(stderr, "the signature check failed\n");
        }));
        // What bounds the check: mbedTLS's SHA-256 over the same bytes, on
        // one thread, from memory.
        hash.push_back(seconds_of([&] {
            unsigned char digest[32];
            for (auto& f : files)
                mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(f.data.data()), f.data.size(), digest, 0);
        }));
        openssl.push_back(seconds_of([&] {
            for (std::size_t f = 0; f < list.size(); f += 2)
                if (run_program({"openssl", "dgst", "-sha256", "-verify", kUpdatePublicKey, "-signature", list[f + 1],
                         "-out", "/dev/null", list[f]}) != 0)
                    std::fprintf(stderr, "openssl refused %s\n", list[f].c_str());
        }));
    }
    run_program({"rm", "-rf", "/var/bench"});
    const std::string what = "signature check, " + std::to_string(mib) + " MiB in " + std::to_string(kFiles) + " files";
    print_figure(what, median(own), "s", median(openssl), "openssl dgst -sha256 -verify", "<= 1.20");
    print_figure(what, median(own), "s", median(hash), "mbedTLS SHA-256 alone, one thread", "none");
}

// The real daemon through a whole install of a signed package over TCP.
void memory_figures(const std::vector<std::size_t>& mibs)
{
    windlass_testing::InstallCamera camera;
    for (std::size_t mib : mibs) {
        const std::string package = camera.package(1, payload(mib));
        windlass_testing::clear_standin_calls();

        char program[] = WINDLASS_PROGRAM, l[] = "-l", dir[] = "/tmp/bench-logs";
        char* daemon_argv[] = {program, l, dir, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t daemon = -1;
        if (::posix_spawn(&daemon, program, &actions, nullptr, daemon_argv, environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", program);
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);

        std::unique_ptr<windlass_testing::TransferWriter> writer;
        for (int i = 0; i < 250; ++i) {
            writer = std::make_unique<windlass_testing::TransferWriter>(kUpgradePort);
            if (writer->connected())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool sent = writer->connected() && writer->send_package(package);
        writer->close();
        // A system-on-chip install ends with the reboot command.
        const bool installed = sent && windlass_testing::eventually(
                                           [] { return !windlass_testing::standin_calls_of("reboot").empty(); },
                                           300000);
        const std::string peak = status_field(daemon, "VmHWM");
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);

        // The stand-in's own peak, decrypting the same package. GNU time
        // starts it from a small process: a child of this one would count
        // the packages this process holds.
        camera_testing::write_file("/var/bench.pkg", package);
        run_program({"/usr/bin/time", "-f", "%M kB", "-o", "/tmp/cipher.peak", "cipher", "0", "/var/bench.pkg",
             "/var/bench.dec"});
        std::string cipher_peak = camera_testing::read_file("/tmp/cipher.peak");
        cipher_peak = cipher_peak.substr(0, cipher_peak.find('\n'));
        run_program({"rm", "-rf", "/var/bench.pkg", "/var/bench.dec", "/customer/tamvel/bench", "/tmp/cipher.peak"});

        std::printf("daemon peak RSS, %3zu MiB package, receive to install: %-10s (installed: %s; cipher "
                    "stand-in: %s)   goal: flat, < 8 MiB\n",
                    mib, peak.c_str(), installed ? "yes" : "NO", cipher_peak.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    windlass_testing::refuse_to_run_outside_camera_sandbox(argv[0], "[--runs N] [--unpack-mib N,...] [--verify-mib N] [--rss-mib N,...]");
    int runs = 5;
    std::string unpack = "64,256", rss = "8,64,256";
    std::size_t verify = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--unpack-mib")
            unpack = argv[i + 1];
        else if (option == "--verify-mib")
            verify = std::strtoul(argv[i + 1], nullptr, 10);
        else if (option == "--rss-mib")
            rss = argv[i + 1];
    }
    windlass_testing::use_test_log();
    std::printf("the daemon's own steps beside the reference tools, median of %d runs\n", runs);
    for (std::size_t mib : sizes(unpack))
        unpack_figures(mib, runs);
    verify_figures(verify, runs);
    memory_figures(sizes(rss));
    return 0;
}
