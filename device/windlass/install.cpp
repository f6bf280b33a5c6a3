#include "install.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "mcu_upgrade.h"
#include "override.h"
#include "rsa_verify.h"
#include "run_program.h"
#include "upgrade.h"
#include "upgrade_list.h"

namespace {

// Held for the whole of an install (and of the reboot thread's moves): the
// installs share "/var/upgrade.bin", "/var/upgrade.tar", the unpacked files,
// the serial lines and the upgrade state.
std::mutex g_install_mutex;

std::unique_lock<std::mutex> one_install_at_a_time()
{
    std::unique_lock<std::mutex> lock(g_install_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        LOG_INFO("another install is running, waiting for it.");
        lock.lock();
    }
    return lock;
}

// Verification of an unpacked package: every payload file against its
// signature, then the chip check of a system-on-chip package.
bool verified(int type, const std::vector<std::string>& files)
{
    return rsa_verify(files) == 0 && check_soc_valid(type, files) == 0;
}

void reboot_camera()
{
    send_to_mcu_reboot();
    run_program({"reboot", "-d", "2"});
}

struct FreePath {
    void operator()(char* p) const { std::free(p); }
};

// Steps of an IPC install up to its own reboot, under the install lock.
void install_requested_package(const char* path)
{
    {
        std::lock_guard<std::mutex> lock(g_upgrade_mutex);
        g_file_list.clear();
    }
    // The unpacker runs `cipher`; the list is only published once it is
    // filled, never held locked around a program.
    std::vector<std::string> files;
    const int type = aes_decompress(path, files);
    {
        std::lock_guard<std::mutex> lock(g_upgrade_mutex);
        g_file_list = files;
    }
    g_file_type = type;
    if (type == FILE_TYPE_INVALID)
        return;  // nothing to install, and no reboot

    if (type == FILE_TYPE_OVERALL) {
        upgrade_list(g_file_list);
    } else {
        g_finish_upgrade = 0;
        if (!verified(type, files)) {
            LOG_ERROR("verify: failed.");
            g_upgrade_status = UPGRADE_STATUS_VERIFY_FAIL;
        } else {
            g_upgrade_status = UPGRADE_STATUS_VERIFIED;
            if (type == FILE_TYPE_MCU || type == FILE_TYPE_AF) {
                LOG_INFO("start upgrade mcu.");
                mcu_upgrade(true, type);
            } else if (type == FILE_TYPE_SOC) {
                LOG_INFO("start upgrade soc.");
                LOG_INFO("start to kill process.");
                run_program({"killall", "Bellwether"});
                kill_process();
                LOG_INFO("start to override file.");
                over_ride_file(files);
            }
        }
        g_finish_upgrade = 1;
    }
    if (g_query_restart == 0)
        reboot_camera();
}

}  // namespace

int install_received_package(const char* package)
{
    const auto install = one_install_at_a_time();

    std::vector<std::string> files;
    const int type = aes_decompress(package, files);
    g_file_type = type;

    if (type == FILE_TYPE_OVERALL) {
        // The sub-packages installed before a failing one stay installed and
        // need the restart as much as a complete list does.
        upgrade_list(files);
        reboot_camera();
        return 0;
    }
    // A package that could not be unpacked leaves no file, which the
    // signature check refuses.
    if (!verified(type, files)) {
        LOG_ERROR("verify: failed.");
        return -1;
    }
    if (type == FILE_TYPE_MCU || type == FILE_TYPE_AF) {
        LOG_INFO("start upgrade mcu {}.", type);
        mcu_upgrade(true, type);
        return 0;
    }
    LOG_INFO("start upgrade soc.");
    LOG_INFO("start to kill process.");
    kill_process();
    LOG_INFO("start to override file.");
    if (over_ride_file(files) == 0)
        reboot_camera();
    return 0;
}

void* decompress_upgrade(void* path)
{
    std::unique_ptr<char, FreePath> owned(static_cast<char*>(path));
    {
        const auto install = one_install_at_a_time();
        install_requested_package(owned.get());
    }
    owned.reset();
    decompressing.store(false);
    return nullptr;
}

void* thread_reboot(void*)
{
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The verification result and the file list must be those of a finished
    // install, and no move or download may be cut short by the reboot.
    while (decompressing.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto install = one_install_at_a_time();

    kill_process();
    LOG_INFO("start to override file.");
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> lock(g_upgrade_mutex);
        files = g_file_list;
    }
    // Files that failed verification are never installed this way.
    if (g_upgrade_status == UPGRADE_STATUS_VERIFIED)
        over_ride_file(files);
    reboot_camera();
    return nullptr;
}
