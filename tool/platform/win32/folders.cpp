#include "platform/folders.h"

#include <algorithm>
#include <windows.h>

namespace platform {
namespace {

bool isReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

}  // namespace

char nativeSeparator() { return '\\'; }

std::string errorText(int code)
{
    char* text = nullptr;
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                        FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0,
                                    nullptr);
    std::string result = length ? std::string(text, length) : "error " + std::to_string(code);
    ::LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

MakeFolderResult makeFolder(const std::string& path, int* error)
{
    if (::CreateDirectoryA(path.c_str(), nullptr))
        return MakeFolderResult::Created;
    DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS)
        return MakeFolderResult::Exists;
    if (error)
        *error = static_cast<int>(code);
    return MakeFolderResult::Failed;
}

bool listFolder(const std::string& path, std::vector<FolderEntry>* entries, int* error)
{
    entries->clear();
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        if (error)
            *error = static_cast<int>(::GetLastError());
        return false;
    }
    do {
        std::string name = found.cFileName;
        if (name == "." || name == "..")
            continue;
        bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !isReparsePoint(found.dwFileAttributes);
        entries->push_back({name, isFolder});
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return true;
}

bool removeTree(const std::string& path)
{
    if (path.empty())
        return false;
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesA(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ::DeleteFileA(path.c_str()) != 0;
    // A junction or folder link is removed itself; its target is left alone.
    if (isReparsePoint(attributes))
        return ::RemoveDirectoryA(path.c_str()) != 0;
    std::vector<FolderEntry> entries;
    bool ok = listFolder(path, &entries, nullptr);
    for (const FolderEntry& entry : entries)
        ok = removeTree(path + "\\" + entry.name) && ok;
    return ::RemoveDirectoryA(path.c_str()) != 0 && ok;
}

bool makePrivateFolder(const std::string& path, std::string* why)
{
    // The user's temporary folder is already the user's own; what is left to
    // refuse is a link planted in its place.
    for (std::size_t cut = path.find_first_of("\\/", 3); cut != std::string::npos;
         cut = path.find_first_of("\\/", cut + 1))
        ::CreateDirectoryA(path.substr(0, cut).c_str(), nullptr);
    if (!::CreateDirectoryA(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        *why = "cannot create " + path + ": " + errorText(static_cast<int>(::GetLastError()));
        return false;
    }
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        isReparsePoint(attributes)) {
        *why = path + " is not a folder of its own";
        return false;
    }
    return true;
}

}  // namespace platform
