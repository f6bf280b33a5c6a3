// Feeds arbitrary archives to the ustar walk: the archive comes out of a
// package that any peer on the camera's network can send, and is unpacked
// before any signature is checked. Whatever it holds, the walk writes only
// regular files below "/var/", never through a link it finds there, and lists
// each file by exactly the path it wrote ("/var/" and the name without "."
// components or repeated "/").
//
// It really writes under "/var/": it runs only inside the camera sandbox,
// where "/var" and "/tmp" are a private tmpfs, and refuses to run elsewhere:
//   camera-sandbox tar_walk_fuzz -max_total_time=300 <corpus> fuzz/seeds/tar
//
// Built with clang as a libFuzzer target; every build also makes a replay
// program of it with the device library's replay main, run in the sandbox.

#include <ftw.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/fuzz_support.h"
#include "zlib_uncompress.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;
const char kArchive[] = "/tmp/tar-walk-fuzz.tar";
// A link planted under "/var/" that leads out of it, and where it leads.
const char kEscape[] = "/var/escape";
const char kOutside[] = "/tmp/tar-walk-outside";

bool on_tmpfs(const char* path)
{
    struct statfs fs {};
    return ::statfs(path, &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
}

// The last mount on "/var" is the sandbox's own tmpfs, by the name it gives.
bool var_is_the_sandboxes()
{
    std::ifstream mounts("/proc/self/mounts");
    std::string source, target, rest;
    bool sandboxed = false;
    while (mounts >> source >> target && std::getline(mounts, rest))
        if (target == "/var")
            sandboxed = source == "camera-var";
    return sandboxed;
}

void refuse_outside_the_sandbox()
{
    static const bool checked = [] {
        if (!std::getenv("CAMERA_SANDBOX") || !var_is_the_sandboxes() || !on_tmpfs("/var") || !on_tmpfs("/tmp")) {
            std::fprintf(stderr, "tar_walk_fuzz writes under /var: run it inside the camera sandbox\n");
            std::exit(2);
        }
        return true;
    }();
    (void)checked;
}

int remove_entry(const char* path, const struct stat*, int, FTW*)
{
    ::remove(path);
    return 0;
}

// Empties "/var" (the sandbox's own) and plants the link again.
void fresh_var()
{
    ::nftw("/var", remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    ::mkdir("/var", 0755);
    ::mkdir(kOutside, 0755);
    ::symlink(kOutside, kEscape);
}

bool written_as_listed(const std::string& path)
{
    if (path.rfind("/var/", 0) != 0 || path.back() == '/')
        return false;
    for (const char* bad : {"//", "/./", "/../"})
        if (path.find(bad) != std::string::npos)
            return false;
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0)
        return false;
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)
        return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only an empty folder can be removed; the next run plants it again.
bool folder_is_empty(const char* path) { return ::rmdir(path) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    refuse_outside_the_sandbox();
    fuzzQuietLogger();
    fresh_var();
    if (FILE* out = std::fopen(kArchive, "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }

    std::vector<std::string> list;
    fuzzCheck(tar_uncompress(kArchive, list) == 0);
    for (const auto& path : list)
        fuzzCheck(written_as_listed(path));
    // Nothing arrived through the planted link, and the working files are
    // never written.
    fuzzCheck(folder_is_empty(kOutside));
    for (const char* working : {"/var/upgrade.tar.gz", "/var/upgrade.bin", "/var/upgrade.tar"})
        fuzzCheck(::access(working, F_OK) != 0);
    return 0;
}
