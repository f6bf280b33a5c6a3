/*
 * Shared install steps: verification, the controller download of an image the package itself
 * listed, and the reboot, which is marked as commanded before its first command so that
 * reboot_pending stops any later install.
 */
#include "install_steps.h"

#include <algorithm>
#include <string>

#include "logger/logger.h"
#include "mcu_upgrade.h"
#include "rsa_verify.h"
#include "run_program.h"
#include "upgrade.h"

namespace {

bool lists(const std::vector<std::string>& files, const std::string& path)
{
    return std::find(files.begin(), files.end(), path) != files.end();
}

}  // namespace

bool package_verified(int type, const std::vector<std::string>& files)
{
    // The && skips the chip check whenever any signature fails.
    return rsa_verify(files) == 0 && check_soc_valid(type, files) == 0;
}

void download_listed_image(bool reboot, int type, const std::vector<std::string>& files)
{
    // An exact string match: an image path spelled any other way in the list is not taken as the
    // image.
    if (!lists(files, kControllerImage)) {
        LOG_ERROR("open {} fail!", kControllerImage);
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        return;
    }
    mcu_upgrade(reboot, type);
}

void reboot_camera()
{
    // The microcontroller's command is the reboot's first: marked before it.
    const RebootMark mark;
    send_to_mcu_reboot();
    if (!command_reboot(2))
        mark.failed();
}

bool reboot_pending(const std::string& package)
{
    if (!g_reboot_commanded)
        return false;
    LOG_ERROR("reboot commanded, {} is not installed.", package);
    return true;
}
