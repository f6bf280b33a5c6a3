// Feeds arbitrary archives to the ustar walk: the archive comes out of a
// package that any peer on the camera's network can send, and is unpacked
// before any signature is checked. Whatever it holds, the walk writes only
// regular files below "/var/", never through a link it finds there, lists
// every file it wrote, and lists each file entry (written or not) by exactly
// the path it stands for ("/var/" and the name without "." components or
// repeated "/"). No entry replaces the unpack record. The clean-up then takes
// away everything the walk created, folders included, and nothing else.
//
// It really writes under "/var/": it runs only inside the camera sandbox,
// where "/var" and "/tmp" are a private tmpfs, and refuses to run elsewhere:
//   camera-sandbox tar_walk_fuzz -max_total_time=300 <corpus> fuzz/seeds/tar
//
// Built with clang as a libFuzzer target; every build also makes a replay
// program of it with the device library's replay main, run in the sandbox.

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sandbox_guard.h"
#include "testing/fuzz_support.h"
#include "unpack_record.h"
#include "zlib_uncompress.h"

namespace {

const char kArchive[] = "/tmp/tar-walk-fuzz.tar";
// A link planted under "/var/" that leads out of it, and where it leads.
const char kEscape[] = "/var/escape";
const char kOutside[] = "/tmp/tar-walk-outside";
const char kOutsideFile[] = "/tmp/tar-walk-outside/kept";

void refuse_outside_the_sandbox()
{
    static const bool checked = [] {
        windlass_testing::refuse_to_run_outside_camera_sandbox("tar_walk_fuzz");
        return true;
    }();
    (void)checked;
}

const std::string kRecord = std::string("/var/") + kUnpackRecordName;

int remove_entry(const char* path, const struct stat*, int, FTW*)
{
    if (path != kRecord)
        ::remove(path);
    return 0;
}

// Empties "/var" (the sandbox's own) but for the unpack record, and plants
// the link again.
void fresh_var()
{
    ::nftw("/var", remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    ::mkdir("/var", 0755);
    ::mkdir(kOutside, 0755);
    if (FILE* kept = std::fopen(kOutsideFile, "wb"))
        std::fclose(kept);
    ::symlink(kOutside, kEscape);
}

bool listed_as_it_stands(const std::string& path)
{
    if (path.rfind("/var/", 0) != 0 || path.back() == '/')
        return false;
    for (const char* bad : {"//", "/./", "/../"})
        if (path.find(bad) != std::string::npos)
            return false;
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0)
        return false;
    return !(path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0);
}

std::vector<std::string> g_regular_files;

int note_regular_file(const char* path, const struct stat* st, int type, FTW*)
{
    if (type == FTW_F && S_ISREG(st->st_mode) && path != kRecord)
        g_regular_files.emplace_back(path);
    return 0;
}

// Every regular file under "/var" but the record, links not followed.
std::vector<std::string> regular_files_in_var()
{
    g_regular_files.clear();
    ::nftw("/var", note_regular_file, 16, FTW_PHYS | FTW_MOUNT);
    return g_regular_files;
}

// The names in `folder`, "." and ".." left out; empty when it cannot be read.
std::set<std::string> names_in(const char* folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        ::closedir(dir);
    }
    return names;
}

// "/var" holds the planted link and the emptied record, nothing else.
bool var_back_as_planted()
{
    struct stat st {}, record {};
    return names_in("/var") == std::set<std::string>{"escape", kUnpackRecordName} && ::lstat(kEscape, &st) == 0 &&
           S_ISLNK(st.st_mode) && ::lstat(kRecord.c_str(), &record) == 0 && S_ISREG(record.st_mode) &&
           record.st_size == 0;
}

// The folder behind the link holds its one file and nothing more.
bool outside_untouched()
{
    struct stat st {};
    return names_in(kOutside) == std::set<std::string>{"kept"} && ::stat(kOutsideFile, &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    refuse_outside_the_sandbox();
    fuzzQuietLogger();
    fresh_var();
    open_unpack_record();
    if (FILE* out = std::fopen(kArchive, "wb")) {
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    }

    std::vector<std::string> list;
    fuzzCheck(tar_uncompress(kArchive, list) == 0);
    for (const auto& path : list)
        fuzzCheck(listed_as_it_stands(path));
    const std::set<std::string> listed(list.begin(), list.end());
    for (const auto& path : regular_files_in_var())
        fuzzCheck(listed.count(path) == 1);
    // Nothing arrived through the planted link, and the working files are
    // never written.
    fuzzCheck(outside_untouched());
    for (const char* working : {"/var/upgrade.tar.gz", "/var/upgrade.bin", "/var/upgrade.tar"})
        fuzzCheck(::access(working, F_OK) != 0);
    // The record is still the file the daemon writes, and names what was
    // written: no entry replaced it.
    struct stat record {};
    fuzzCheck(::lstat(kRecord.c_str(), &record) == 0 && S_ISREG(record.st_mode));
    fuzzCheck(regular_files_in_var().empty() || record.st_size > 0);
    fuzzCheck(::access((std::string("/var/") + kSetAsideRecordName).c_str(), F_OK) != 0);

    remove_unpacked_since(0);
    fuzzCheck(var_back_as_planted());
    fuzzCheck(outside_untouched());
    return 0;
}
