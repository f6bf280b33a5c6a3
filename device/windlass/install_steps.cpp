#include "install_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "logger/logger.h"
#include "mcu_upgrade.h"
#include "rsa_verify.h"
#include "run_program.h"
#include "upgrade.h"

namespace {

std::mutex g_unpacked_mutex;
// Everything unpacked since the last install started.
std::vector<std::string> g_unpacked;

bool lists(const std::vector<std::string>& files, const std::string& path)
{
    return std::find(files.begin(), files.end(), path) != files.end();
}

}  // namespace

bool package_verified(int type, const std::vector<std::string>& files)
{
    return rsa_verify(files) == 0 && check_soc_valid(type, files) == 0;
}

void note_unpacked(const std::vector<std::string>& files)
{
    std::lock_guard<std::mutex> lock(g_unpacked_mutex);
    g_unpacked.insert(g_unpacked.end(), files.begin(), files.end());
}

void remove_earlier_unpacked(const std::string& keep)
{
    std::vector<std::string> earlier;
    {
        std::lock_guard<std::mutex> lock(g_unpacked_mutex);
        earlier.swap(g_unpacked);
    }
    // The package is known by the file itself, however its path is spelled.
    struct stat package {};
    const bool have_package = ::stat(keep.c_str(), &package) == 0;
    for (const auto& path : earlier) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (have_package && st.st_dev == package.st_dev && st.st_ino == package.st_ino)
            continue;
        ::unlink(path.c_str());
    }
}

void remove_unpacked(const std::vector<std::string>& files)
{
    // unlink, never rmdir: only files were unpacked.
    for (const auto& path : files)
        ::unlink(path.c_str());
}

void download_listed_image(bool reboot, int type, const std::vector<std::string>& files)
{
    if (!lists(files, kControllerImage)) {
        LOG_ERROR("open {} fail!", kControllerImage);
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        return;
    }
    mcu_upgrade(reboot, type);
    // A download that reached its finish ran "reboot -d 4" when asked to.
    if (reboot && g_mcu_upgrade_status == MCU_UPGRADE_FINISH)
        g_reboot_commanded = true;
}

void reboot_camera()
{
    g_reboot_commanded = true;
    send_to_mcu_reboot();
    run_program({"reboot", "-d", "2"});
}

bool reboot_pending(const std::string& package)
{
    if (!g_reboot_commanded)
        return false;
    LOG_ERROR("reboot commanded, {} is not installed.", package);
    return true;
}
