#pragma once
// Inflating the package's gzip stream and walking its ustar archive.

#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

// Inflates `in` into `out` and closes both, whatever happens. 0, or -1 after
// logging the gzip library's text or what failed.
int gz_uncompress(gzFile in, FILE* out);

// tar_uncompress's result when it stopped before creating something whose
// entry in the unpack record could not be written (a full "/var/"), or
// found no record to write in: what it did create is recorded and must be
// removed, and the package fails as a damaged one does.
constexpr int kWalkUnrecorded = -2;

// Unpacks the regular files of the ustar archive at `tar` under "/var/",
// appending each one's path to `list` in archive order: "/var/" + the entry
// name without "." components and repeated "/", exactly where it was
// written. 0 when the walk ended, -1 when the archive cannot be opened,
// kWalkUnrecorded when it stopped (the list then holds what came before).
int tar_uncompress(const char* tar, std::vector<std::string>& list);

// Logs `msg` at error level, as plain text, and flushes the log so that the
// reason for a failed unpack is on disk at once.
void error(const char* msg);
