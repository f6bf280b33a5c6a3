#include "platform/files.h"

#include <cerrno>
#include <io.h>
#include <windows.h>

#include "wide.h"

namespace platform {
namespace {

bool endsWithSeparator(const std::string& path) { return !path.empty() && (path.back() == '/' || path.back() == '\\'); }

bool isFolder(const std::wstring& path)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Read-only is an attribute on Windows: it refuses the removal of a file,
// and its replacement by a rename, even to the file's owner. POSIX asks
// only for the folder to be writable, and the layer's callers (the unpacker
// replacing and removing what 7-Zip extracted with the archive's attributes)
// must get the same result on both. The attribute is put back when the
// removal fails anyway.
template <typename Removal>
bool despiteReadOnly(const std::wstring& path, Removal removal)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    if (readOnly)
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (removal())
        return true;
    DWORD code = ::GetLastError();
    if (readOnly)
        ::SetFileAttributesW(path.c_str(), attributes);
    ::SetLastError(code);
    return false;
}

}  // namespace

std::FILE* openFile(const std::string& path, const char* mode)
{
    // A closing separator names a folder, which is never a file to open.
    std::optional<std::wstring> wide = win32::filePath(path);
    if (!wide || endsWithSeparator(path)) {
        errno = wide ? EISDIR : ::GetLastError() == ERROR_NO_UNICODE_TRANSLATION ? EILSEQ : EINVAL;
        return nullptr;
    }
    return ::_wfopen(wide->c_str(), win32::widen(mode).value_or(L"").c_str());
}

std::int64_t fileSize(std::FILE* file) { return ::_filelengthi64(::_fileno(file)); }

bool removeFile(const std::string& path)
{
    std::optional<std::wstring> wide = win32::filePath(path);
    if (!wide)
        return false;
    if (endsWithSeparator(path)) {
        ::SetLastError(ERROR_DIRECTORY);
        return false;
    }
    return despiteReadOnly(*wide, [&] { return ::DeleteFileW(wide->c_str()) != 0; });
}

bool renameFile(const std::string& from, const std::string& to)
{
    std::optional<std::wstring> source = win32::filePath(from);
    std::optional<std::wstring> target = win32::filePath(to);
    if (!source || !target)
        return false;
    // As on POSIX, a closing separator on either name asks for a folder.
    if ((endsWithSeparator(from) || endsWithSeparator(to)) && !isFolder(*source)) {
        ::SetLastError(ERROR_DIRECTORY);
        return false;
    }
    return despiteReadOnly(*target, [&] {
        return ::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    });
}

}  // namespace platform
