#pragma once
// A camera ready for installs in the sandbox: a test key stands in for the
// maker's (its public half installed where the camera keeps it) and both
// controller lines lead to bootloader stand-ins.

#include <string>

#include "bootloader_standin.h"
#include "signed_package.h"
#include "test_keys.h"

namespace windlass_testing {

class InstallCamera {
public:
    // The controllers answer at the pace of a line at 115200 bit/s (the
    // configured rate), or at that of `line`. No real line answers at once,
    // and the download takes no answer sooner than its line could carry it.
    InstallCamera();
    explicit InstallCamera(camera_testing::BootloaderStandin::Line line);

    // A signed package of `type` with `files`.
    std::string package(std::uint8_t type, const std::vector<PackageFile>& files) const
    {
        return signed_package(key, type, files);
    }
    // A signed controller package carrying `image` as "mcu/VL.bin".
    std::string controller_package(std::uint8_t type, const std::string& image) const
    {
        return package(type, {{"mcu/VL.bin", image}});
    }

    TestKey key;
    camera_testing::BootloaderStandin mcu;
    camera_testing::BootloaderStandin lens;
};

}  // namespace windlass_testing
