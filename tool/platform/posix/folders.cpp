#include "platform/folders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Removes the entry name of the folder open as parent. Folders are opened
// with O_NOFOLLOW relative to their parent, so a link swapped in on the way
// is removed as a link and what it points to stays untouched.
bool removeAt(int parent, const char* name)
{
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;

    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    for (const std::string& child : names)
        ok = removeAt(::dirfd(dir.get()), child.c_str()) && ok;
    dir.reset();
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// "dir/" names the same folder as "dir" in every call. A closing "/" would
// also make the system follow a link in the last place ("link/" is the
// folder it points to), and removing or narrowing never follows one.
std::string withoutClosingSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "." or ".." in the last place names the folder itself or its parent by
// way of the part before: "link/." is the folder a link points to, and the
// system follows the link to get there, whatever O_NOFOLLOW says. rm
// refuses these; so does the layer, for removing and for narrowing.
bool namesItselfOrParent(const std::string& path)
{
    const std::string last = path.substr(path.find_last_of('/') + 1);
    return last == "." || last == "..";
}

}  // namespace

char nativeSeparator() { return '/'; }

std::string errorText(int code) { return std::strerror(code); }

MakeFolderResult makeFolder(const std::string& given, int* error)
{
    const std::string path = withoutClosingSeparators(given);
    if (::mkdir(path.c_str(), 0777) == 0)
        return MakeFolderResult::Created;
    if (errno == EEXIST)
        return MakeFolderResult::Exists;
    if (error)
        *error = errno;
    return MakeFolderResult::Failed;
}

bool listFolder(const std::string& path, std::vector<FolderEntry>* entries, int* error)
{
    entries->clear();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(withoutClosingSeparators(path).c_str()));
    if (!dir) {
        if (error)
            *error = errno;
        return false;
    }
    while (dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat info {};
        bool isFolder = ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(info.st_mode);
        entries->push_back({entry->d_name, isFolder});
    }
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return true;
}

bool removeTree(const std::string& path)
{
    if (path.empty())
        return false;
    const std::string tree = withoutClosingSeparators(path);
    // Removing the root, or a folder by "." or "..", is never what a caller
    // means; the layer is the last guard against a path built wrong.
    if (tree == "/" || namesItselfOrParent(tree)) {
        errno = EINVAL;
        return false;
    }
    return removeAt(AT_FDCWD, tree.c_str());
}

bool makePrivateFolder(const std::string& given, std::string* why)
{
    const std::string path = withoutClosingSeparators(given);
    if (namesItselfOrParent(path)) {
        *why = "cannot use " + given + ": it names a folder by \".\" or \"..\"";
        errno = EINVAL;
        return false;
    }
    // Parents first; they are ordinary folders (the temporary folder).
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
            *why = "cannot create " + parent + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // The folder sits in a place every user can write to, so it may have been
    // put there by someone else, or be a link to somewhere else.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = path + " is not a folder of its own: " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok)
        *why = "cannot inspect " + path + ": " + std::strerror(errno);
    else if (info.st_uid != ::geteuid()) {
        ok = false;
        *why = path + " belongs to another user";
    } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        ok = false;
        *why = "cannot restrict " + path + ": " + std::strerror(errno);
    }
    ::close(fd);
    return ok;
}

}  // namespace platform
