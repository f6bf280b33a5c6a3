#pragma once
// Firmware packages for the simulated camera: a system-on-chip package whose
// sys.config carries a chosen version, with one payload file, every file
// signed by the signature tool stand-in so the camera's daemon accepts it.

#include <cstddef>
#include <string>

namespace camera_sim {

struct SamplePackage {
    // The "version" value of the package's sys.config.
    std::string version = "1.0.101";
    // Where sys.config stands in the archive. Under "config/setting" it
    // replaces the camera's own once the package is installed.
    std::string sysConfigPath = "config/setting/sys.config";
    // Size of the payload file "bin/ptz_app" (bytes that gzip cannot shrink).
    std::size_t payloadSize = 256 * 1024;
    // PEM private key that signs every file.
    std::string signingKey;
};

// Writes the encrypted package to path and returns its bytes. Throws
// std::runtime_error when a file cannot be written or signing fails.
std::string writeSamplePackage(const std::string& path, const SamplePackage& package);

// The sys.config text of a camera or package with this version.
std::string sysConfigText(const std::string& version);

}  // namespace camera_sim
