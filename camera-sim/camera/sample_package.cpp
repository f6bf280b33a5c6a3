/*
 * Builds a signed package with two files, a system configuration that carries the version and a
 * payload of noise, then writes it to the given path and returns its bytes.
 */
#include "sample_package.h"

#include <stdexcept>
#include <vector>

#include "package_builder.h"

namespace camera_sim {

std::string sysConfigText(const std::string& version)
{
    return "{\"deviceID\":\"10000\",\"machineType\":\"268\",\"name\":\"PTZCamera\",\"version\":\"" + version +
           "\"}\n";
}

std::string writeSamplePackage(const std::string& path, const SamplePackage& package)
{
    if (package.signingKey.empty())
        throw std::runtime_error("a sample package needs a signing key");
    // The seed depends only on the version, so one version always yields the same payload: "1"
    // gives 1 × 31 + 49 = 80.
    std::uint32_t seed = 1;
    for (char c : package.version)
        seed = seed * 31 + static_cast<unsigned char>(c);
    std::vector<camera_testing::TarEntry> files(2);
    files[0].name = package.sysConfigPath;
    files[0].data = sysConfigText(package.version);
    files[1].name = "bin/ptz_app";
    files[1].data = camera_testing::noise(package.payloadSize, seed);
    const auto entries = camera_testing::signed_entries(package.signingKey, files);
    const std::string bytes = camera_testing::make_package(1, entries);
    camera_testing::write_file(path, bytes);
    return bytes;
}

}  // namespace camera_sim
