#pragma once
// What package unpacks have created under "/var/" (RAM on the camera) and no
// clean-up has removed yet, and the one way the daemon removes it. A package
// that fails must leave nothing behind: not its files, and not the folders it
// created, which would stand where a later package's file belongs and make
// that package install only in part.
//
// Every removal is made relative to folders opened without following links,
// from "/var" down, so that a link planted in "/var/" (in place of a folder
// or a file) can never lead a removal out of it: at worst the link itself
// goes.

#include <cstddef>
#include <string>

// Notes a regular file that an unpack wrote, or a folder that it created, by
// its full path ("/var/" + the path inside the archive).
void record_unpacked_file(const std::string& path);
void record_unpacked_folder(const std::string& path);

// The record's current end: what is noted after it can be removed on its own.
std::size_t unpack_mark();

// Removes what was noted since `mark` and forgets it: the files first, then
// the folders, deepest first, each folder only once it is empty, so one that
// holds anything the daemon did not unpack stays. The file `keep` (a package
// about to be opened) stays too, however its path is spelled.
void remove_unpacked_since(std::size_t mark, const std::string& keep = {});

// Removes one file below "/var/", never through a link. Paths outside
// "/var/", or with "." or ".." components, are left alone. True when it was
// removed.
bool remove_file_below_var(const std::string& path);
