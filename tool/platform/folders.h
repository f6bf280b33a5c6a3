#pragma once
// Folders the unpacker works in: listing, creating, removing whole trees and
// the private folder that holds the helper programs while they run.
//
// Every path is UTF-8 (names come back in UTF-8 too), with either separator,
// and may be longer than the 260 characters of Windows' classic limit. Closing
// separators change nothing: "dir/" names the folder "dir", and never makes a
// link be followed. On Windows a path that is not UTF-8 is refused
// (ERROR_NO_UNICODE_TRANSLATION), and so is one that names a device ("con",
// "aux.txt" in any folder) rather than a file, or one whose last name ends in
// a dot or a space, or with a folder on the way whose name ends in a dot
// (ERROR_INVALID_NAME: the system would drop them, and "foo." would reach
// "foo"); a listing still gives such names back. A path that has the "\\?\"
// prefix already, with either separator, is taken as it is.

#include <string>
#include <vector>

namespace platform {

// "\\" on Windows, "/" elsewhere.
char nativeSeparator();

// Text for a system error code.
std::string errorText(int code);

enum class MakeFolderResult { Created, Exists, Failed };

// Creates one folder level. error receives the system code on Failed.
MakeFolderResult makeFolder(const std::string& path, int* error);

struct FolderEntry {
    std::string name;
    bool isFolder;  // a real folder; a link to one does not count
};

// The entries of path without "." and "..", sorted by name byte by byte so
// that callers do not depend on the file system's order.
bool listFolder(const std::string& path, std::vector<FolderEntry>* entries, int* error);

// Removes path with everything below it. Links are removed, never followed,
// wherever they are met, also one swapped in for a folder of the tree, or
// for the tree folder itself, while the removal works: the link goes or
// stays, what it points to is never touched (an entry that changed between
// listing and opening is left, and counts as left behind; on Windows the
// last error is then ERROR_FILE_INVALID). A missing path is success; false
// when anything is left behind, with errno (on Windows the last error)
// saying why. On Windows a short 8.3 name in any part of the path names the
// same tree as its long name. A removal that Windows refuses because
// another program holds the file (a virus scanner reading a fresh helper)
// is tried again, within about 2 s for the whole call however many files
// are held; a denial that no waiting changes (this user may not delete the
// file) is reported at once.
//
// Refused outright, as rm refuses them (false, with errno EINVAL, on Windows
// the last error ERROR_INVALID_PARAMETER): a path whose last part is "." or
// ".." however it is written ("dir/.", "link/./", "sub/.."; on Windows also
// a last part of dots and spaces alone such as "..." or ". ", and a bare
// drive "R:", which Windows reads as these), and a root: "/", and on
// Windows a drive's root ("R:\", "\", "/", "\\?\R:\"), a share's
// ("\\server\share", "\\?\UNC\server\share") or a volume's.
bool removeTree(const std::string& path);

// Makes path (and any missing parents) a folder that only this user can
// enter: mode 0700, or on Windows an access list with the user alone that
// nothing is inherited into. An existing one is accepted only when it is a
// real folder owned by this user; its access is then narrowed to the user.
// A path whose last part is "." or ".." is refused as by removeTree (errno
// EINVAL, ERROR_INVALID_PARAMETER): "link/." would name the folder a link
// points to. why receives the reason for a refusal.
bool makePrivateFolder(const std::string& path, std::string* why);

}  // namespace platform
