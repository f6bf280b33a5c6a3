#pragma once
// What package unpacks have created under "/var/" (RAM on the camera) and no
// clean-up has removed yet, and the one way the daemon removes it. A package
// that fails must leave nothing behind: not its files, and not the folders it
// created, which would stand where a later package's file belongs and make
// that package install only in part.
//
// The record is a working file under "/var/", written entry by entry before
// each thing is created: a daemon that ends at any moment (killed while it
// verifies, or by the out-of-memory killer) leaves it naming everything its
// unpacks created, and the daemon that starts next removes that before it
// serves anything. Nothing is created whose entry could not be written: a
// "/var/" that a package has filled stops the unpack before the thing its
// entry was for. "/var/" is emptied when the camera restarts, and the record
// with it. The file holds one entry per created thing: 'f' (a file) or 'd' (a
// folder), its full path, then a NUL byte, the one byte no path can hold.
// No package entry can write, replace or name it (see the unpacker).
//
// Every removal is made relative to folders opened without following links,
// from "/var" down, so that a link planted in "/var/" (in place of a folder
// or a file) can never lead a removal out of it: at worst the link itself
// goes.

#include <cstdint>
#include <string>

// The record, and where a record that cannot be read or parsed is set aside
// for a look (replacing one set aside before). Names directly under "/var/".
constexpr const char* kUnpackRecordName = "upgrade.unpacked";
constexpr const char* kSetAsideRecordName = "upgrade.unpacked.damaged";

// Takes over the record an earlier run of the daemon left, or starts an
// empty one. A record that cannot be read, or holds anything that is not an
// entry, is logged at error level and set aside; the entries that could be
// read in it are kept. Never fails: without a usable record file nothing can
// be unpacked (see below), but the daemon still serves. Called at start-up;
// the calls below make sure it has run.
void open_unpack_record();

// Whether there is a record to note unpacked things in. Without one an
// unpack must not begin: whatever it created, no clean-up could find.
bool unpack_record_ready();

// Notes a regular file that an unpack is about to write, or a folder that it
// is about to create, by its full path ("/var/" + the path inside the
// archive). True once the entry is in the record. False, logged at error
// level, when there is no record or the entry could not be written ("/var/"
// full): the thing must then not be created. A failed write leaves the
// record as it was, so every later entry stays readable.
bool record_unpacked_file(const std::string& path);
bool record_unpacked_folder(const std::string& path);

// The record's current end: what is noted after it can be removed on its own.
std::uint64_t unpack_mark();

// Removes what was noted since `mark` and forgets it: the files first, then
// the folders, deepest first, each folder only once it is empty, so one that
// holds anything the daemon did not unpack stays. The file `keep` (a package
// about to be opened) stays too, however its path is spelled.
void remove_unpacked_since(std::uint64_t mark, const std::string& keep = {});

// Removes one file below "/var/", never through a link. Paths outside
// "/var/", or with "." or ".." components, are left alone. True when it was
// removed.
bool remove_file_below_var(const std::string& path);
