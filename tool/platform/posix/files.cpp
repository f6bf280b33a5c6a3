#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::int64_t fileSize(std::FILE* file)
{
    struct stat info {};
    if (::fstat(::fileno(file), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_size);
}

// unlink, not std::remove: that one removes an empty folder as well.
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool renameFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

}  // namespace platform
