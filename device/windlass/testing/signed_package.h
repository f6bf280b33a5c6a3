#pragma once
// Firmware packages signed for real with a test key, as the maker's tools
// sign them: every file followed by its ".sig" file.

#include <cstdint>
#include <string>
#include <vector>

#include "package_builder.h"
#include "test_keys.h"

namespace windlass_testing {

struct PackageFile {
    std::string name;  // path inside the archive
    std::string data;
    unsigned mode = 0644;
};

std::vector<camera_testing::TarEntry> signed_entries(const TestKey& key, const std::vector<PackageFile>& files);

// The whole encrypted package of `type` with the signed files.
std::string signed_package(const TestKey& key, std::uint8_t type, const std::vector<PackageFile>& files);

// A list package: each sub-package (an encrypted package itself) stored under
// its name, with no signature of its own.
std::string list_package(const std::vector<std::pair<std::string, std::string>>& sub_packages);

}  // namespace windlass_testing
