#pragma once
// The one place where the platform layer's UTF-8 text meets Windows' UTF-16.
// Every path, program and argument reaches the layer as UTF-8 and goes to
// the wide (...W) system calls; the 8-bit calls would read the bytes in the
// system's code page and mangle every name outside ASCII.
#include <optional>
#include <string>

namespace platform {
namespace win32 {

// Nothing for text that is not valid UTF-8, with the last error
// ERROR_NO_UNICODE_TRANSLATION: read leniently, every invalid byte would
// become U+FFFD, and two different names would name one file.
std::optional<std::wstring> widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

// A path for the wide file calls: made absolute, with its separators made
// "\\" and "." and ".." resolved, closing separators dropped, then given the
// "\\?\" prefix (UNC paths "\\?\UNC\"), which lifts the 260-character limit
// of the classic form. A path that has the prefix already, with either
// separator, is taken as it is. Nothing (with the last error set) for text
// that is not UTF-8, for an empty path, for a path that names a device
// (the classic form turns "C:\dir\aux.txt" or "C:\dir\con" into the device),
// and for one with a name that the classic form would cut short
// (ERROR_INVALID_NAME): a last name ending in a dot or a space ("foo." and
// "bar " are "foo" and "bar" there; with a closing separator as well, which
// changes nothing), or any name on the way ending in a dot. A listing gives
// such names back, and a call on one would reach the other file. "." and
// ".." are no names in this sense.
std::optional<std::wstring> filePath(const std::string& utf8);

// The classic form of a path filePath made: without the "\\?\" prefix that
// only the wide calls take, a UNC path as "\\server\share\...".
std::wstring withoutPrefix(const std::wstring& path);

}  // namespace win32
}  // namespace platform
