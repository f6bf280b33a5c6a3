#pragma once
// A firmware package from encrypted file to unpacked files. Signature
// checking of the unpacked files belongs here as well.

#include <string>
#include <vector>

// Working files of an install, all under "/var/".
constexpr const char* kDecryptedPackage = "/var/upgrade.bin";
constexpr const char* kPackageArchive = "/var/upgrade.tar";

// Decrypts the package at `path` with the camera's `cipher` program, reads
// its type byte and unpacks the gzip'd ustar archive behind it under "/var/",
// appending the unpacked files' paths to `list`. The package file is removed
// once it has been decrypted. The type (0-3), or -1 after logging why.
int aes_decompress(const char* path, std::vector<std::string>& list);
