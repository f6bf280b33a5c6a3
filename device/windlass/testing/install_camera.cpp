/*
 * Builds a sandbox camera for install tests: a 1024-bit RSA test key with its public half
 * installed, and a device configuration naming both bootloader lines.
 */
#include "install_camera.h"

#include "camera_files.h"

namespace windlass_testing {

InstallCamera::InstallCamera() : InstallCamera(camera_testing::BootloaderStandin::serial_line(115200)) {}

InstallCamera::InstallCamera(camera_testing::BootloaderStandin::Line line)
    : key(TestKey::rsa(1024, 21)), mcu(line), lens(line)
{
    install_public_key(key.public_pem());
    write_device_config(mcu.device(), lens.device());
}

}  // namespace windlass_testing
