#pragma once
// Single files by UTF-8 path: the package the operator picked, the
// decrypted package and what is cut from it. The C library's own calls read
// a path in the system's 8-bit code page on Windows; these take every path
// the layer takes (folders.h), also beyond 260 characters there. A path with
// a closing separator names a folder, never a file.

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// std::fopen by a UTF-8 path; mode as fopen's ("rb", "wb").
std::FILE* openFile(const std::string& path, const char* mode);

// The size of an open file, or -1.
std::int64_t fileSize(std::FILE* file);

// Deletes a file (not a folder), read-only or not; false when it is still
// there.
bool removeFile(const std::string& path);

// Gives a file a new name in the same file system, replacing a file that
// has that name already, read-only or not.
bool renameFile(const std::string& from, const std::string& to);

}  // namespace platform
