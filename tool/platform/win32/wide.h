#pragma once
// The one place where the platform layer's UTF-8 text meets Windows' UTF-16.
// Every path, program and argument reaches the layer as UTF-8 and goes to
// the wide (...W) system calls; the 8-bit calls would read the bytes in the
// system's code page and mangle every name outside ASCII.

#include <string>

namespace platform {
namespace win32 {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

// A path for the wide file calls: made absolute, with its separators made
// "\\" and "." and ".." resolved, then given the "\\?\" prefix (UNC paths
// "\\?\UNC\"), which lifts the 260-character limit of the classic form.
std::wstring filePath(const std::string& utf8);

}  // namespace win32
}  // namespace platform
