#pragma once
// Reads the build number of a firmware package on the PC. The package is
// encrypted, so it is decrypted and extracted beside itself with the helper
// programs the tool carries (the cipher tool Quillon and the 7-Zip console),
// and the "version" of the sys.config inside is cut to its build text.

#include <QString>
#include <chrono>
#include <string>
#include <vector>

// The build text of a package ("" when it cannot be read).
std::string readpackVersion(const std::string& packagePath);

// Decrypts and extracts a package into its "_unpacked" folder beside it and
// returns that folder, or "" on failure. innerPath names the one archive
// member to extract, or is empty for all of them.
std::string unpackPackage(const std::string& packagePath, const std::string& innerPath);

// For the end of the program: ends the helper programs, and no helper starts
// any more. The unpack in progress stops at its next step and takes away
// what it made: the output folder it was filling and the helper folder. An
// unpack that would start does not. True when no unpack is in progress any
// more, at most bound later. The output folder of a completed unpack stays.
bool stopUnpacking(std::chrono::milliseconds bound);

// The folder a package unpacks into: its path without the last extension,
// with "_unpacked" appended, in native separators.
std::string unpackFolderFor(const std::string& packagePath);

// The build text of the sys.config at path, or "".
std::string readVersionFile(const std::string& path);

// The value of a top-level key of a JSON object as text, or "". Numbers come
// as "%f" text, objects and arrays as compact JSON.
std::string jsonValueAsString(const std::string& text, const std::string& key);

// The same for the JSON object inside a longer text (from its first "{" to
// its last "}"), such as a shell's output; numbers come as JSON text.
std::string jsonValueFromText(const std::string& text, const std::string& key);

// Drops the first byte of a file: 0; -1 unreadable; -2 the temporary file
// cannot be written; -3 the file cannot be replaced; -4 the temporary file
// cannot take the file's place; -5 unpacking was stopped (stopUnpacking),
// the file is as it was.
int stripFirstByte(const std::string& path);

// Runs a helper program and waits for it; false when it cannot be started.
bool runCommand(const std::vector<std::string>& argv);

// Creates one folder level; false when it existed or cannot be created.
bool makeFolder(const std::string& path);

// Deletes the regular files directly in folder whose extension is exactly extension.
void deleteFilesWithExtension(const std::string& folder, const std::string& extension);

// folder + separator + name for every file directly in folder whose name
// contains part, in name order.
std::vector<std::string> listFilesContaining(const std::string& folder, const std::string& part);

// Local time as "YYYY-MM-DD hh:mm:ss.mmm".
std::string currentTimestamp();

// The helper programs, extracted for one unpack into a folder only this user
// can enter, and removed with it at the end.
class CipherTempDir {
public:
    CipherTempDir();
    ~CipherTempDir();
    CipherTempDir(const CipherTempDir&) = delete;
    CipherTempDir& operator=(const CipherTempDir&) = delete;

    // False when the folder could not be made private (a link or another
    // user's folder in its place); nothing was extracted then.
    bool usable() const { return usable_; }

    QString path;

private:
    bool usable_ = false;
};
