/*
 * Builds tar entries in which each given file is followed by a "<name>.sig" entry holding
 * TestKey::sign over its data, then passes them to make_package with the requested type; list
 * packages add no signatures.
 */
#include "signed_package.h"

namespace windlass_testing {

std::vector<camera_testing::TarEntry> signed_entries(const TestKey& key, const std::vector<PackageFile>& files)
{
    std::vector<camera_testing::TarEntry> entries;
    for (const auto& f : files) {
        camera_testing::TarEntry file;
        file.name = f.name;
        file.data = f.data;
        file.mode = f.mode;
        entries.push_back(file);
        camera_testing::TarEntry sig;
        // Example: "bin/app" is followed by "bin/app.sig"; this entry's mode is not set here.
        sig.name = f.name + ".sig";
        sig.data = key.sign(f.data);
        entries.push_back(sig);
    }
    return entries;
}

std::string signed_package(const TestKey& key, std::uint8_t type, const std::vector<PackageFile>& files)
{
    return camera_testing::make_package(type, signed_entries(key, files));
}

std::string list_package(const std::vector<std::pair<std::string, std::string>>& sub_packages)
{
    std::vector<camera_testing::TarEntry> entries;
    for (const auto& sub : sub_packages) {
        camera_testing::TarEntry entry;
        entry.name = sub.first;
        entry.data = sub.second;
        entries.push_back(entry);
    }
    // Sub-packages keep the caller's order, and their bytes go in unchanged.
    return camera_testing::make_package(3, entries);
}

}  // namespace windlass_testing
