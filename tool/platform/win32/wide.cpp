#include "wide.h"

#include <windows.h>

namespace platform {
namespace win32 {
namespace {

const std::wstring kPrefix = L"\\\\?\\";
const std::wstring kUncPrefix = L"\\\\?\\UNC\\";

bool startsWith(const std::wstring& text, const std::wstring& start) { return text.rfind(start, 0) == 0; }

// Drops closing separators, down to the "\\" of a drive's root: "dir\"
// names the same folder as "dir", but the prefixed form takes every
// character literally, and a listing's "\*" after it would make "\\*".
void dropClosingSeparators(std::wstring& path, std::size_t keep)
{
    while (path.size() > keep && path.back() == L'\\' && path[path.size() - 2] != L':')
        path.pop_back();
}

// Whether the classic form would name another file than the one the path
// spells (with backslashes only): the system drops the dot that ends a name
// on the way ("foo.\bar" is "foo\bar", "...\x" is "..\x"), and every dot
// and space that end the last name ("foo." and "bar " are "foo" and "bar").
// It keeps "bar \", but a closing separator changes nothing in this layer,
// so that is refused alike. "." and ".." are steps of the classic form, not
// names. A space that ends a folder's name on the way, and a share's server
// and share names, the system keeps as they are, so these are taken.
bool classicFormRenames(const std::wstring& path)
{
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == L'\\')
        --end;
    // Past "\\server\share": the system leaves them as they are.
    std::size_t skip = startsWith(path, L"\\\\") ? 2 : 0;
    for (std::size_t start = 0; start < end;) {
        std::size_t cut = path.find(L'\\', start);
        if (cut == std::wstring::npos || cut > end)
            cut = end;
        const std::wstring name = path.substr(start, cut - start);
        start = cut + 1;
        if (name.empty() || name == L"." || name == L"..")
            continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        if (name.back() == L'.' || (cut == end && name.back() == L' '))
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::wstring> widen(const std::string& utf8)
{
    if (utf8.empty())
        return std::wstring();
    const int size = static_cast<int>(utf8.size());
    int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length == 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                       nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                          nullptr);
    return utf8;
}

std::optional<std::wstring> filePath(const std::string& utf8)
{
    // An empty path names nothing, as on POSIX; the system would read it
    // as the current folder here and there.
    if (utf8.empty()) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    std::optional<std::wstring> path = widen(utf8);
    if (!path)
        return std::nullopt;
    // Converted first, so that "//?/C:/a" is known for prefixed as well.
    for (wchar_t& c : *path)
        if (c == L'/')
            c = L'\\';
    // Already in the prefixed form: the system takes it literally.
    if (startsWith(*path, kPrefix)) {
        dropClosingSeparators(*path, kPrefix.size());
        return path;
    }
    // "foo." would read "foo", and removing "bar " would remove "bar".
    if (classicFormRenames(*path)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    // The prefixed form skips the system's own clean-up, so it is done here.
    DWORD needed = ::GetFullPathNameW(path->c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return path;  // the call on it reports what is wrong with it
    std::wstring full(needed, L'\0');
    DWORD length = ::GetFullPathNameW(path->c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed)
        return path;
    full.resize(length);
    // A device (a reserved name in any folder, or one named outright) is no
    // file: writing the package there would reach a printer or a port.
    if (startsWith(full, L"\\\\.\\")) {
        ::SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    dropClosingSeparators(full, 3);
    if (startsWith(full, L"\\\\"))
        return kUncPrefix + full.substr(2);
    return kPrefix + full;
}

std::wstring withoutPrefix(const std::wstring& path)
{
    if (startsWith(path, kUncPrefix))
        return L"\\\\" + path.substr(kUncPrefix.size());
    if (startsWith(path, kPrefix))
        return path.substr(kPrefix.size());
    return path;
}

}  // namespace win32
}  // namespace platform
