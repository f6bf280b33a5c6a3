#pragma once
// Makes real firmware packages for tests: a ustar archive, gzipped, behind
// the package type byte, encrypted with the stand-in cipher; payload files
// can be signed with the stand-in signature tool.

#include <string>
#include <vector>

namespace testsupport {

struct PackageEntry {
    std::string name;  // path inside the archive, "/" between folders
    std::string data;
};

enum PackageType { kMcuPackage = 0, kSocPackage = 1, kAfPackage = 2, kListPackage = 3 };

std::string ustarArchive(const std::vector<PackageEntry>& entries);
std::string gzipped(const std::string& data);

// Writes the encrypted package to path. With a private key (PEM), every
// entry gets its signature entry (name + ".sig") made by the signature tool.
void writePackage(const std::string& path, int type, const std::vector<PackageEntry>& entries,
                  const std::string& privateKey = "");

// A fresh RSA key pair for signing (1024 bits, quick to make).
void makeSigningKey(const std::string& privateKey, const std::string& publicKey);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

}  // namespace testsupport
