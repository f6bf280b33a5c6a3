#include "platform/files.h"

#include <io.h>
#include <windows.h>

#include "wide.h"

namespace platform {

std::FILE* openFile(const std::string& path, const char* mode)
{
    return ::_wfopen(win32::filePath(path).c_str(), win32::widen(mode).c_str());
}

std::int64_t fileSize(std::FILE* file) { return ::_filelengthi64(::_fileno(file)); }

bool removeFile(const std::string& path) { return ::DeleteFileW(win32::filePath(path).c_str()) != 0; }

bool renameFile(const std::string& from, const std::string& to)
{
    return ::MoveFileExW(win32::filePath(from).c_str(), win32::filePath(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace platform
