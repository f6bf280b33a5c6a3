#include "unpack_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "logger/logger.h"
#include "unique_fd.h"
#include "write_all.h"

namespace {

const char kUnpackRoot[] = "/var";
const std::string kRecordPath = std::string(kUnpackRoot) + "/" + kUnpackRecordName;
const std::string kSetAsidePath = std::string(kUnpackRoot) + "/" + kSetAsideRecordName;

constexpr char kFileEntry = 'f';
constexpr char kFolderEntry = 'd';
constexpr char kEntryEnd = '\0';
// Far beyond "/var/" and an archive's 100-byte names: anything longer is
// damage, never an entry.
constexpr std::size_t kLongestEntry = 4096;
// The record is read in steps of this, whatever its length.
constexpr std::size_t kReadChunk = 64 * 1024;

// Installs run one at a time, but the record is also read by the thread that
// starts the next one. Guards everything below.
std::mutex g_record_mutex;
bool g_opened = false;
int g_record = -1;  // open for appending, or -1 when there is no usable record

// The components of `path` below "/var/"; false unless it is a plain path
// there (no empty, "." or ".." component).
bool components_below_root(const std::string& path, std::vector<std::string>& parts)
{
    parts.clear();
    const std::size_t root = sizeof kUnpackRoot - 1;
    if (path.compare(0, root, kUnpackRoot) != 0 || path.size() <= root || path[root] != '/')
        return false;
    for (std::size_t begin = root + 1; begin <= path.size();) {
        const std::size_t end = std::min(path.find('/', begin), path.size());
        std::string part = path.substr(begin, end - begin);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts.push_back(std::move(part));
        begin = end + 1;
    }
    return true;
}

// The folder that holds the last component, reached from "/var" one folder at
// a time, each opened only when it is a folder and not a link. -1 when the way
// is broken.
int open_holding_folder(const std::vector<std::string>& parts)
{
    UniqueFd dir(::open(kUnpackRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; dir.get() >= 0 && i + 1 < parts.size(); ++i)
        dir.reset(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.release();
}

// unlinkat with `flags` (AT_REMOVEDIR for a folder) on the path's last
// component, which is itself never followed; nothing when it is the file
// `keep` stands for.
bool remove_below_root(const std::string& path, int flags, const struct stat* keep)
{
    std::vector<std::string> parts;
    if (!components_below_root(path, parts))
        return false;
    UniqueFd dir(open_holding_folder(parts));
    if (dir.get() < 0)
        return false;
    const char* leaf = parts.back().c_str();
    struct stat st {};
    if (keep && ::fstatat(dir.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == keep->st_dev &&
        st.st_ino == keep->st_ino)
        return false;
    return ::unlinkat(dir.get(), leaf, flags) == 0;
}

std::size_t depth(const std::string& path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// An entry as it stands in the record (its end byte left off): a kind, then a
// plain path below "/var/" that is not the record's own.
bool parse_entry(const std::string& entry, bool& folder, std::string& path)
{
    if (entry.size() < 2 || (entry[0] != kFileEntry && entry[0] != kFolderEntry))
        return false;
    folder = entry[0] == kFolderEntry;
    path.assign(entry, 1, std::string::npos);
    std::vector<std::string> parts;
    return components_below_root(path, parts) && path != kRecordPath && path != kSetAsidePath;
}

using EntrySink = std::function<void(bool folder, const std::string& path)>;

// Hands every entry of `fd` from `offset` on to `sink`, in record order.
// False when anything in it was not an entry (a torn last entry included)
// or it could not be read; what could be read is handed on all the same.
bool read_entries(int fd, std::uint64_t offset, const EntrySink& sink)
{
    std::vector<char> chunk(kReadChunk);
    std::string entry;
    std::string path;
    bool whole = true;
    bool oversized = false;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        offset += static_cast<std::uint64_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[static_cast<std::size_t>(i)];
            if (c != kEntryEnd) {
                if (entry.size() < kLongestEntry)
                    entry.push_back(c);
                else
                    oversized = true;
                continue;
            }
            bool folder = false;
            if (!oversized && parse_entry(entry, folder, path))
                sink(folder, path);
            else
                whole = false;
            entry.clear();
            oversized = false;
        }
    }
    return whole && entry.empty() && !oversized;
}

bool append_entry(int fd, char kind, const std::string& path)
{
    std::string entry;
    entry.reserve(path.size() + 2);
    entry += kind;
    entry += path;
    entry += kEntryEnd;
    // One write per entry: a daemon killed at any moment leaves whole
    // entries, or at worst one torn last entry, which the next start drops.
    return write_all(fd, entry.data(), entry.size());
}

// A fresh record file at the record's path; -1 when none can be had.
int create_record()
{
    return ::open(kRecordPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

// Moves whatever stands at the record's path aside, replacing what was set
// aside before (a file, or an empty folder).
bool set_aside()
{
    ::unlink(kSetAsidePath.c_str());
    ::rmdir(kSetAsidePath.c_str());
    return ::rename(kRecordPath.c_str(), kSetAsidePath.c_str()) == 0;
}

// Under g_record_mutex: takes over or starts the record once per process.
void open_once()
{
    if (g_opened)
        return;
    g_opened = true;

    UniqueFd existing(create_record());
    struct stat st {};
    if (existing.get() >= 0 && ::fstat(existing.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (read_entries(existing.get(), 0, [](bool, const std::string&) {})) {
            g_record = existing.release();
            return;
        }
        LOG_ERROR("unpack record {} is damaged, set aside as {}", kRecordPath, kSetAsidePath);
        if (!set_aside()) {
            LOG_ERROR("cannot set {} aside: {}; no package can be unpacked", kRecordPath, std::strerror(errno));
            return;
        }
        // The entries that could be read still name what an earlier run
        // created: they go over into the fresh record.
        UniqueFd fresh(create_record());
        if (fresh.get() < 0) {
            LOG_ERROR("cannot create {}: {}; no package can be unpacked", kRecordPath, std::strerror(errno));
            return;
        }
        read_entries(existing.get(), 0, [&fresh](bool folder, const std::string& path) {
            append_entry(fresh.get(), folder ? kFolderEntry : kFileEntry, path);
        });
        g_record = fresh.release();
        return;
    }

    // A folder, a link, a FIFO or a device stands at the record's path.
    LOG_ERROR("unpack record {} cannot be read, set aside as {}", kRecordPath, kSetAsidePath);
    existing.reset();
    UniqueFd fresh(set_aside() ? create_record() : -1);
    if (fresh.get() < 0 || ::fstat(fresh.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERROR("cannot create {}; no package can be unpacked", kRecordPath);
        return;
    }
    g_record = fresh.release();
}

bool record(char kind, const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_record_mutex);
    open_once();
    if (g_record < 0) {
        LOG_ERROR("no unpack record {}: {} is not created", kRecordPath, path);
        return false;
    }
    const off_t end = ::lseek(g_record, 0, SEEK_END);
    if (end >= 0 && append_entry(g_record, kind, path))
        return true;
    const int error = errno;
    // A full "/var/" may take the first bytes of an entry and refuse the
    // rest; such a torn entry would spoil every entry after it. The record
    // goes back to its last whole entry, and stays in use: the next entry
    // may well fit once the failed unpack's clean-up has made room.
    if (end >= 0 && ::ftruncate(g_record, end) != 0)
        LOG_ERROR("cannot truncate {}: {}", kRecordPath, std::strerror(errno));
    LOG_ERROR("cannot write {}: {}; {} is not created", kRecordPath, std::strerror(error), path);
    return false;
}

}  // namespace

void open_unpack_record()
{
    std::lock_guard<std::mutex> lock(g_record_mutex);
    open_once();
}

bool unpack_record_ready()
{
    std::lock_guard<std::mutex> lock(g_record_mutex);
    open_once();
    return g_record >= 0;
}

bool record_unpacked_file(const std::string& path) { return record(kFileEntry, path); }

bool record_unpacked_folder(const std::string& path) { return record(kFolderEntry, path); }

std::uint64_t unpack_mark()
{
    std::lock_guard<std::mutex> lock(g_record_mutex);
    open_once();
    if (g_record < 0)
        return 0;
    const off_t end = ::lseek(g_record, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

void remove_unpacked_since(std::uint64_t mark, const std::string& keep)
{
    std::lock_guard<std::mutex> lock(g_record_mutex);
    open_once();
    if (g_record < 0)
        return;
    // Never past the end: truncating there would fill the gap with bytes
    // that are no entry.
    const off_t end = ::lseek(g_record, 0, SEEK_END);
    if (end >= 0 && mark > static_cast<std::uint64_t>(end))
        mark = static_cast<std::uint64_t>(end);

    // The package is known by the file itself, however its path is spelled.
    struct stat package {};
    const bool have_package = !keep.empty() && ::stat(keep.c_str(), &package) == 0;

    // Files go as they are read; folders are only collected, since a folder
    // goes only once it is empty: its own unpacked files are gone by then,
    // and so are the folders below it.
    std::vector<std::string> folders;
    const bool whole = read_entries(g_record, mark, [&](bool folder, const std::string& path) {
        if (folder)
            folders.push_back(path);
        else
            remove_below_root(path, 0, have_package ? &package : nullptr);
    });
    if (!whole)
        LOG_ERROR("unpack record {} changed under the daemon: what it no longer names stays", kRecordPath);
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    for (const auto& folder : folders)
        remove_below_root(folder, AT_REMOVEDIR, nullptr);

    if (::ftruncate(g_record, static_cast<off_t>(mark)) != 0)
        LOG_ERROR("cannot truncate {}: {}", kRecordPath, std::strerror(errno));
}

bool remove_file_below_var(const std::string& path) { return remove_below_root(path, 0, nullptr); }
