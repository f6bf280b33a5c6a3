#include "platform/folders.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <windows.h>
#include <aclapi.h>

#include "wide.h"

namespace platform {
namespace {

using win32::filePath;
using win32::narrow;

bool isReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// A virus scanner or an indexer often holds a freshly written file for a
// moment; a removal refused for that is tried again until one deadline for
// the whole tree, about this long after it began, before the tree counts as
// left behind. One deadline, not one per file: a tree of held files must
// not keep the upgrade job waiting seconds for each of them.
constexpr auto kBusyRetryFor = std::chrono::seconds(2);
constexpr auto kBusyRetryPause = std::chrono::milliseconds(50);
using Deadline = std::chrono::steady_clock::time_point;

// A denial means either that this user may not delete the entry, which no
// waiting changes, or that the entry is busy in a way Windows reports as a
// denial (a program image still mapped). Only the right to delete it tells
// them apart.
bool mayDelete(const std::wstring& path)
{
    HANDLE handle = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return ::GetLastError() != ERROR_ACCESS_DENIED;
    ::CloseHandle(handle);
    return true;
}

bool isBusy(DWORD code, const std::wstring& path)
{
    if (code == ERROR_ACCESS_DENIED)
        return mayDelete(path);
    // A folder whose last file is still held stays "not empty" until that
    // file's holder lets go.
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_DIR_NOT_EMPTY;
}

template <typename Removal>
bool removeWhenFree(const std::wstring& path, Deadline deadline, Removal removal)
{
    for (;;) {
        if (removal())
            return true;
        DWORD code = ::GetLastError();
        if (std::chrono::steady_clock::now() >= deadline || !isBusy(code, path)) {
            ::SetLastError(code);
            return false;
        }
        std::this_thread::sleep_for(kBusyRetryPause);
    }
}

bool removeTreeAt(const std::wstring& path, Deadline deadline)
{
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return removeWhenFree(path, deadline, [&] { return ::DeleteFileW(path.c_str()) != 0; });
    // A junction or folder link is removed itself; its target is left alone.
    if (isReparsePoint(attributes))
        return removeWhenFree(path, deadline, [&] { return ::RemoveDirectoryW(path.c_str()) != 0; });

    bool ok = true;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                ok = removeTreeAt(path + L"\\" + name, deadline) && ok;
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    // With an entry left behind the folder cannot go either.
    return ok && removeWhenFree(path, deadline, [&] { return ::RemoveDirectoryW(path.c_str()) != 0; });
}

// The account this program runs as, and the owner the system gives the
// objects it creates (for an elevated administrator the Administrators
// group rather than the account).
struct Identity {
    std::vector<BYTE> user;
    std::vector<BYTE> defaultOwner;
    PSID userSid() { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }
    PSID ownerSid() { return reinterpret_cast<TOKEN_OWNER*>(defaultOwner.data())->Owner; }
};

bool tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>* out)
{
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    if (size == 0)
        return false;
    out->resize(size);
    return ::GetTokenInformation(token, kind, out->data(), size, &size) != 0;
}

bool currentIdentity(Identity* identity)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    bool ok = tokenInformation(token, TokenUser, &identity->user) &&
              tokenInformation(token, TokenOwner, &identity->defaultOwner);
    ::CloseHandle(token);
    return ok;
}

// An access list with one entry: everything for the user, passed on to
// every file and folder made inside.
struct UserOnlyAccess {
    std::vector<BYTE> aclBytes;
    PACL acl() { return reinterpret_cast<PACL>(aclBytes.data()); }
};

bool userOnlyAccess(PSID user, UserOnlyAccess* access)
{
    DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
    access->aclBytes.assign(size, 0);
    return ::InitializeAcl(access->acl(), size, ACL_REVISION) &&
           ::AddAccessAllowedAceEx(access->acl(), ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                   FILE_ALL_ACCESS, user);
}

std::string systemError(const std::string& what, DWORD code)
{
    return what + ": " + errorText(static_cast<int>(code));
}

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Checks an existing folder through one handle that stays open until its
// access is narrowed, so nothing can be swapped in between the checks.
bool acceptExistingFolder(const std::string& path, const std::wstring& wide, Identity& identity,
                          UserOnlyAccess& access, std::string* why)
{
    HANDLE raw = ::CreateFileW(wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        *why = systemError("cannot open " + path, ::GetLastError());
        return false;
    }
    Handle folder(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(raw, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        isReparsePoint(info.dwFileAttributes)) {
        *why = path + " is not a folder of its own";
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = ::GetSecurityInfo(raw, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &descriptor);
    if (code != ERROR_SUCCESS) {
        *why = systemError("cannot read the owner of " + path, code);
        return false;
    }
    bool ours = owner && (::EqualSid(owner, identity.userSid()) || ::EqualSid(owner, identity.ownerSid()));
    ::LocalFree(descriptor);
    if (!ours) {
        *why = path + " belongs to another user";
        return false;
    }
    code = ::SetSecurityInfo(raw, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, access.acl(), nullptr);
    if (code != ERROR_SUCCESS) {
        *why = systemError("cannot narrow the access to " + path, code);
        return false;
    }
    return true;
}

// Creates the missing folders above path; which of them fail shows when
// the folder itself is made.
void makeParents(const std::wstring& path)
{
    // Past the "\\?\C:\" or "\\?\UNC\server\share\" that cannot be made.
    if (path.rfind(L"\\\\?\\", 0) != 0)
        return;
    std::size_t start = 4;
    if (path.compare(4, 4, L"UNC\\") == 0) {
        start = path.find(L'\\', 8);
        start = start == std::wstring::npos ? path.size() : path.find(L'\\', start + 1);
    } else {
        start = path.find(L'\\', start);
    }
    if (start == std::wstring::npos)
        return;
    for (std::size_t cut = path.find(L'\\', start + 1); cut != std::wstring::npos; cut = path.find(L'\\', cut + 1))
        ::CreateDirectoryW(path.substr(0, cut).c_str(), nullptr);
}

}  // namespace

char nativeSeparator() { return '\\'; }

std::string errorText(int code)
{
    wchar_t* text = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                        FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                    nullptr);
    std::string result = length ? narrow(std::wstring(text, length)) : "error " + std::to_string(code);
    ::LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

MakeFolderResult makeFolder(const std::string& path, int* error)
{
    std::optional<std::wstring> wide = filePath(path);
    if (wide && ::CreateDirectoryW(wide->c_str(), nullptr))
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
    std::optional<std::wstring> wide = filePath(path);
    WIN32_FIND_DATAW found;
    HANDLE search = INVALID_HANDLE_VALUE;
    if (wide) {
        // A drive's root keeps its closing separator.
        *wide += !wide->empty() && wide->back() == L'\\' ? L"*" : L"\\*";
        search = ::FindFirstFileW(wide->c_str(), &found);
    }
    if (search == INVALID_HANDLE_VALUE) {
        if (error)
            *error = static_cast<int>(::GetLastError());
        return false;
    }
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !isReparsePoint(found.dwFileAttributes);
        entries->push_back({narrow(name), isFolder});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return true;
}

bool removeTree(const std::string& path)
{
    std::optional<std::wstring> wide = filePath(path);
    if (path.empty() || !wide)
        return false;
    return removeTreeAt(*wide, std::chrono::steady_clock::now() + kBusyRetryFor);
}

bool makePrivateFolder(const std::string& path, std::string* why)
{
    // The temporary folder may be shared with other accounts (a changed
    // TEMP, a terminal server): the helpers are run from here, so nobody
    // else may plant the folder or put files in it.
    Identity identity;
    UserOnlyAccess access;
    if (!currentIdentity(&identity) || !userOnlyAccess(identity.userSid(), &access)) {
        *why = systemError("cannot learn the current user", ::GetLastError());
        return false;
    }
    SECURITY_DESCRIPTOR descriptor;
    ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorOwner(&descriptor, identity.userSid(), FALSE);
    ::SetSecurityDescriptorDacl(&descriptor, TRUE, access.acl(), FALSE);
    // Protected: nothing is inherited from the folder above.
    ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};

    const std::optional<std::wstring> checked = filePath(path);
    if (!checked) {
        *why = systemError("cannot use " + path, ::GetLastError());
        return false;
    }
    const std::wstring& wide = *checked;
    makeParents(wide);
    if (::CreateDirectoryW(wide.c_str(), &attributes))
        return true;
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
        *why = systemError("cannot create " + path, code);
        return false;
    }
    return acceptExistingFolder(path, wide, identity, access, why);
}

}  // namespace platform
