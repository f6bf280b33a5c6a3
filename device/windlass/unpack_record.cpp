#include "unpack_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "unique_fd.h"

namespace {

const char kUnpackRoot[] = "/var";

struct Created {
    std::string path;
    bool folder;
};

// Installs run one at a time, but the record is also read by the thread that
// starts the next one.
std::mutex g_record_mutex;
std::vector<Created> g_record;

void record(const std::string& path, bool folder)
{
    std::lock_guard<std::mutex> lock(g_record_mutex);
    g_record.push_back({path, folder});
}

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

}  // namespace

void record_unpacked_file(const std::string& path) { record(path, false); }

void record_unpacked_folder(const std::string& path) { record(path, true); }

std::size_t unpack_mark()
{
    std::lock_guard<std::mutex> lock(g_record_mutex);
    return g_record.size();
}

void remove_unpacked_since(std::size_t mark, const std::string& keep)
{
    std::vector<Created> created;
    {
        std::lock_guard<std::mutex> lock(g_record_mutex);
        if (mark < g_record.size()) {
            created.assign(g_record.begin() + static_cast<std::ptrdiff_t>(mark), g_record.end());
            g_record.resize(mark);
        }
    }
    // The package is known by the file itself, however its path is spelled.
    struct stat package {};
    const bool have_package = !keep.empty() && ::stat(keep.c_str(), &package) == 0;

    std::vector<std::string> folders;
    for (const auto& c : created) {
        if (c.folder)
            folders.push_back(c.path);
        else
            remove_below_root(c.path, 0, have_package ? &package : nullptr);
    }
    // A folder goes only once it is empty: its own unpacked files are gone by
    // now, and so are the folders below it.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    for (const auto& folder : folders)
        remove_below_root(folder, AT_REMOVEDIR, nullptr);
}

bool remove_file_below_var(const std::string& path) { return remove_below_root(path, 0, nullptr); }
