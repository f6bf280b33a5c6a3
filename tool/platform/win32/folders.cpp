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

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The tree is removed through handles, never by its paths again: a folder
// of the tree is opened once, checked on that handle, listed through it,
// its entries opened relative to it and each deleted through its own
// handle. Another user who swaps a folder of the tree for a link to the
// operator's files then meets a handle that is already open, not a path
// that is looked up anew. Opening an entry relative to a folder's handle
// takes the native call; its few types are declared here as documented.
struct CountedText {
    USHORT length;  // in bytes
    USHORT capacity;
    PWSTR text;
};
struct ObjectAttributes {
    ULONG length;
    HANDLE rootDirectory;
    CountedText* objectName;
    ULONG attributes;
    PVOID securityDescriptor;
    PVOID securityQualityOfService;
};
struct IoStatusBlock {
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
using NtCreateFileCall = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*, IoStatusBlock*, LARGE_INTEGER*, ULONG,
                                      ULONG, ULONG, ULONG, PVOID, ULONG);
using NtStatusToErrorCall = ULONG(NTAPI*)(LONG);

constexpr ULONG kCaseInsensitive = 0x40;           // OBJ_CASE_INSENSITIVE, as the ...W calls open
constexpr ULONG kOpenExisting = 1;                 // FILE_OPEN
constexpr ULONG kSynchronousIo = 0x20;             // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kForBackup = 0x4000;               // FILE_OPEN_FOR_BACKUP_INTENT: folders too
constexpr ULONG kNotFollowingLinks = 0x00200000;   // FILE_OPEN_REPARSE_POINT
constexpr LONG kStatusSharingViolation = static_cast<LONG>(0xC0000043);
constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);
constexpr LONG kStatusNameNotFound = static_cast<LONG>(0xC0000034);
constexpr LONG kStatusPathNotFound = static_cast<LONG>(0xC000003A);

struct NativeCalls {
    NtCreateFileCall createFile = nullptr;
    NtStatusToErrorCall errorOf = nullptr;
};

const NativeCalls& nativeCalls()
{
    static const NativeCalls calls = [] {
        NativeCalls loaded;
        // ntdll is in every process, loaded before the program itself.
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        if (ntdll) {
            loaded.createFile = reinterpret_cast<NtCreateFileCall>(
                reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "NtCreateFile")));
            loaded.errorOf = reinterpret_cast<NtStatusToErrorCall>(
                reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
        }
        return loaded;
    }();
    return calls;
}

// What a folder's listing says of one entry; the handle opened for it must
// say the same, or the entry changed between the two.
struct Listed {
    std::wstring name;
    DWORD attributes = 0;
    LONGLONG id = 0;
    std::wstring shortName;  // the 8.3 name, where the volume gave one
};

// What the last error says when an entry is not what its folder's listing
// showed (another kind, another file, or found elsewhere than asked): it
// was swapped or changed meanwhile, and is left as it is.
constexpr DWORD kChangedMeanwhile = ERROR_FILE_INVALID;

bool changedMeanwhile()
{
    ::SetLastError(kChangedMeanwhile);
    return false;
}

bool isRealFolder(DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !isReparsePoint(attributes);
}

// The rights the removal needs on an entry that the listing described.
ACCESS_MASK removalAccess(DWORD attributes)
{
    ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    if (isRealFolder(attributes))
        access |= FILE_LIST_DIRECTORY;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        access |= FILE_WRITE_ATTRIBUTES;
    return access;
}

// A removal failed for a reason that only waiting changes: another program
// holds the entry without letting it be deleted, it is a program image still
// mapped (a denial, though this handle has the right to delete), or a
// folder's last entry is still held and keeps it "not empty".
bool isBusy(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_DIR_NOT_EMPTY;
}

bool beforeDeadline(Deadline deadline)
{
    if (std::chrono::steady_clock::now() >= deadline)
        return false;
    std::this_thread::sleep_for(kBusyRetryPause);
    return true;
}

enum class Opened { Yes, Gone, Failed };

// Opens the entry name of the folder open as folder, the entry itself and
// never what a link or junction points to; a program that holds it is
// waited for. The system's reasons are reported as the ...W calls report
// them.
Opened openEntry(HANDLE folder, const std::wstring& name, ACCESS_MASK access, Deadline deadline, Handle* entry)
{
    const NativeCalls& calls = nativeCalls();
    if (!calls.createFile || !calls.errorOf) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return Opened::Failed;
    }
    std::wstring text = name;
    CountedText counted{static_cast<USHORT>(text.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(text.size() * sizeof(wchar_t)), text.data()};
    ObjectAttributes attributes{sizeof(ObjectAttributes), folder, &counted, kCaseInsensitive, nullptr, nullptr};
    for (;;) {
        IoStatusBlock status{};
        HANDLE raw = nullptr;
        LONG result = calls.createFile(&raw, access, &attributes, &status, nullptr, 0,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kOpenExisting,
                                       kNotFollowingLinks | kSynchronousIo | kForBackup, nullptr, 0);
        if (result >= 0) {
            entry->reset(raw);
            return Opened::Yes;
        }
        if (result == kStatusNameNotFound || result == kStatusPathNotFound)
            return Opened::Gone;
        ::SetLastError(calls.errorOf(result));
        // A denied open is this user's lack of rights, reported at once;
        // an entry that another program holds or is deleting is waited for.
        bool busy = result == kStatusSharingViolation || result == kStatusDeletePending;
        if (!busy || !beforeDeadline(deadline))
            return Opened::Failed;
    }
}

// The handle must show what the listing showed: the same file, and a real
// folder, a link or a file alike. Anything else was swapped in between, or
// the system followed a link it was told to leave (wine follows every
// link), and is left alone.
bool sameAsListed(HANDLE handle, const Listed& listed, DWORD* attributes, LONGLONG* id)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return false;
    *attributes = info.dwFileAttributes;
    *id = static_cast<LONGLONG>((static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
    constexpr DWORD kKind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    if ((info.dwFileAttributes & kKind) != (listed.attributes & kKind))
        return changedMeanwhile();
    // A file system without ids reports none in its listings.
    return listed.id == 0 || *id == listed.id || changedMeanwhile();
}

// Where the entry open as handle lies on its volume, as the file system
// names it ("\dir\file" for C:\dir\file).
bool pathOf(HANDLE handle, std::wstring* path)
{
    std::vector<LONGLONG> buffer((sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t)) / sizeof(LONGLONG) + 1);
    if (!::GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(LONGLONG))))
        return false;
    const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
    path->assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
    return true;
}

// How wine names an open file (Windows names it as it is): the classic
// spelling of its path, which drops the dots and spaces that end the last
// name and one dot that ends each name on the way ("\names\foo. ." is
// "\names\foo", "\names\...\kept" is "\names\..\kept").
std::wstring classicSpelling(const std::wstring& path)
{
    std::wstring spelled;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t cut = path.find(L'\\', start);
        const bool last = cut == std::wstring::npos;
        if (last)
            cut = path.size();
        std::wstring name = path.substr(start, cut - start);
        if (last) {
            while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
                name.pop_back();
        } else if (!name.empty() && name.back() == L'.') {
            name.pop_back();
        }
        spelled += name;
        if (last)
            break;
        spelled += L'\\';
        start = cut + 1;
    }
    return spelled;
}

bool sameText(const std::wstring& a, const std::wstring& b)
{
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

// The entry open as entry (its file id is id) must lie where it was asked
// for: in the folder at folderPath on its volume, under its own name, one
// of the siblings that folder lists. Windows opens a link itself when told
// so; wine follows it all the same, and the name it then reports is that
// of the link's target, which wine would delete in the link's place.
//
// Wine reports a name by its classic spelling, so a name that ends in a
// dot or a space shows as that of a sibling ("foo." as "foo"), and so
// would a link to any sibling whose name differs from it only by the dots
// and spaces that end it. Wine lists a link to a file with that file's id:
// that spelling is taken only where no other entry of the folder is this
// file.
bool liesInFolder(HANDLE entry, LONGLONG id, const std::wstring& folderPath, const std::vector<Listed>& siblings,
                  const std::wstring& name)
{
    std::wstring expected = folderPath;
    if (expected.empty() || expected.back() != L'\\')
        expected += L'\\';
    expected += name;
    std::wstring actual;
    if (!pathOf(entry, &actual))
        return false;
    if (sameText(actual, expected))
        return true;
    if (!sameText(actual, classicSpelling(expected)))
        return changedMeanwhile();
    return std::none_of(siblings.begin(), siblings.end(),
                        [&](const Listed& other) { return other.id == id && other.name != name; }) ||
           changedMeanwhile();
}

// The entries of the folder open as folder, read through that handle.
bool listThrough(HANDLE folder, std::vector<Listed>* entries)
{
    std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));  // aligned for the records
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(folder, kind, buffer.data(),
                                            static_cast<DWORD>(buffer.size() * sizeof(LONGLONG))))
            return ::GetLastError() == ERROR_NO_MORE_FILES;
        kind = FileIdBothDirectoryInfo;
        const char* at = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                entries->push_back({name, record->FileAttributes, record->FileId.QuadPart,
                                    std::wstring(record->ShortName, record->ShortNameLength / sizeof(wchar_t))});
            if (record->NextEntryOffset == 0)
                break;
            at += record->NextEntryOffset;
        }
    }
}

// Deletes the entry open as handle, through that handle: it goes when the
// last handle to it closes, whatever its name is by then.
bool deleteThrough(HANDLE handle, DWORD attributes, Deadline deadline)
{
    // A read-only file cannot be deleted; its attribute is lifted first.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};  // times of zero stay as they are
        basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
        if (basic.FileAttributes == 0)
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    for (;;) {
        if (::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition))
            return true;
        DWORD code = ::GetLastError();
        if (!isBusy(code) || !beforeDeadline(deadline)) {
            ::SetLastError(code);
            return false;
        }
    }
}

bool removeOpened(HANDLE handle, const std::wstring& path, DWORD attributes, Deadline deadline);

// Removes the entry listed of the folder open as folder, which lies at
// folderPath on its volume and lists siblings.
bool removeEntry(HANDLE folder, const std::wstring& folderPath, const std::vector<Listed>& siblings,
                 const Listed& listed, Deadline deadline)
{
    Handle entry;
    switch (openEntry(folder, listed.name, removalAccess(listed.attributes), deadline, &entry)) {
    case Opened::Gone:
        return true;
    case Opened::Failed:
        return false;
    case Opened::Yes:
        break;
    }
    DWORD attributes = 0;
    LONGLONG id = 0;
    if (!sameAsListed(entry.get(), listed, &attributes, &id) ||
        !liesInFolder(entry.get(), id, folderPath, siblings, listed.name))
        return false;
    std::wstring path = folderPath;
    if (path.empty() || path.back() != L'\\')
        path += L'\\';
    return removeOpened(entry.get(), path + listed.name, attributes, deadline);
}

// Removes what handle holds open, which lies at path on its volume: a real
// folder with its entries first; a file, a link or a junction itself. The
// path is carried down from the folder above, as checked there, not asked
// of the handle: wine would give its classic spelling, which may name
// another folder.
bool removeOpened(HANDLE handle, const std::wstring& path, DWORD attributes, Deadline deadline)
{
    if (isRealFolder(attributes)) {
        std::vector<Listed> entries;
        if (!listThrough(handle, &entries))
            return false;
        // The first entry left behind gives the reason: the entries after
        // it go on, and their calls may leave other last errors.
        DWORD leftBehind = ERROR_SUCCESS;
        for (const Listed& listed : entries)
            if (!removeEntry(handle, path, entries, listed, deadline) && leftBehind == ERROR_SUCCESS)
                leftBehind = ::GetLastError();
        // With an entry left behind the folder cannot go either.
        if (leftBehind != ERROR_SUCCESS) {
            ::SetLastError(leftBehind);
            return false;
        }
    }
    return deleteThrough(handle, attributes, deadline);
}

// A root cannot be what a caller means to remove: a drive's, a share's or a
// volume's. Looked at in the absolute prefixed form that filePath made.
bool isRoot(const std::wstring& path)
{
    const std::wstring unc = L"\\\\?\\UNC\\";
    const std::wstring prefix = L"\\\\?\\";
    std::wstring rest;
    std::size_t partsOfRoot = 1;  // "C:", "Volume{...}"
    if (path.rfind(unc, 0) == 0) {
        rest = path.substr(unc.size());
        partsOfRoot = 2;  // "server\share"
    } else if (path.rfind(prefix, 0) == 0) {
        rest = path.substr(prefix.size());
    } else {
        return false;
    }
    while (!rest.empty() && rest.back() == L'\\')
        rest.pop_back();
    std::size_t parts = 0;
    for (std::size_t at = 0; at <= rest.size(); ++parts) {
        std::size_t next = rest.find(L'\\', at);
        if (next == std::wstring::npos)
            next = rest.size();
        at = next + 1;
    }
    return rest.empty() || parts <= partsOfRoot;
}

// Whether path names anything, looked up by its name.
bool isThere(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

// A tree that a lookup did not find is removed already: true where the
// last error says nothing is there, false (with that error) for any other
// reason the lookup failed.
bool nothingThere()
{
    const DWORD code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// The tree's entry in the listing of the folder above, by its name as the
// caller gave it: as listed, in another case, or by its 8.3 short name
// (removed by its listed name from then on). Null where none is listed.
const Listed* findListed(const std::vector<Listed>& entries, const std::wstring& given)
{
    auto by = [&](auto matches) {
        auto found = std::find_if(entries.begin(), entries.end(), matches);
        return found == entries.end() ? nullptr : &*found;
    };
    if (const Listed* exact = by([&](const Listed& entry) { return entry.name == given; }))
        return exact;
    if (const Listed* other = by([&](const Listed& entry) { return sameText(entry.name, given); }))
        return other;
    return by([&](const Listed& entry) { return !entry.shortName.empty() && sameText(entry.shortName, given); });
}

// The tree is an entry of the folder above it, checked as every entry
// below: that folder is opened by its path and listed, and the tree opened
// relative to it, its last part never followed, must be the file the
// listing showed, of the kind it showed. The path the system reports for
// the folder above is the one checked against from then on, so a short
// name on the way names the tree as its long form does.
bool removeTreeAt(const std::wstring& path, Deadline deadline)
{
    if (!isThere(path))
        return nothingThere();
    const std::size_t cut = path.find_last_of(L'\\');
    if (cut == std::wstring::npos) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A root keeps its closing separator: "\\?\C:" alone is the volume.
    std::wstring above = path.substr(0, cut);
    if (isRoot(above))
        above += L'\\';
    HANDLE raw = ::CreateFileW(above.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return nothingThere();
    Handle folder(raw);
    std::wstring folderPath;
    std::vector<Listed> entries;
    if (!pathOf(raw, &folderPath) || !listThrough(raw, &entries))
        return false;
    const Listed* tree = findListed(entries, path.substr(cut + 1));
    if (!tree) {
        // Gone since it was looked up, or named in a way that the listing
        // does not show: only the first is removed.
        return isThere(path) ? changedMeanwhile() : nothingThere();
    }
    return removeEntry(raw, folderPath, entries, *tree, deadline);
}

// "." or ".." in the last place names a folder by way of the part before
// it ("link\." the folder a link points to, "sub\.." the folder above);
// Windows drops dots and spaces that close a name, so it reads a last part
// of them alone ("...", ". ") as one of those, and a
// bare drive "R:" as that drive's current folder. rm refuses such names;
// so does the layer, for removing and for narrowing. Looked at as given,
// before the path is made absolute, which resolves them.
bool namesItselfOrParent(const std::string& path)
{
    std::string trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.pop_back();
    if (trimmed.size() == 2 && trimmed[1] == ':')
        return true;
    const std::size_t cut = trimmed.find_last_of("/\\:");
    const std::string last = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
    return last.find('.') != std::string::npos && last.find_first_not_of(". ") == std::string::npos;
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
    if (namesItselfOrParent(path)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::optional<std::wstring> wide = filePath(path);
    if (path.empty() || !wide)
        return false;
    if (isRoot(*wide)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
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

    if (namesItselfOrParent(path)) {
        *why = "cannot use " + path + ": it names a folder by \".\" or \"..\"";
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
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
