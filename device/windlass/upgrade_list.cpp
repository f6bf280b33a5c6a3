#include "upgrade_list.h"

#include <algorithm>
#include <mutex>

#include "install_steps.h"
#include "logger/logger.h"
#include "override.h"
#include "rsa_verify.h"
#include "run_program.h"
#include "unpack_record.h"
#include "upgrade.h"

namespace {

// Case matters, and a folder name counts: "mcu_images/x.bin" is one, "MCU.bin"
// is not.
bool is_mcu_entry(const std::string& path) { return path.find("mcu") != std::string::npos; }

}  // namespace

int upgrade_list(std::vector<std::string>& list)
{
    g_finish_upgrade = 0;
    LOG_INFO("file count {}", list.size());

    std::vector<std::string> entries;
    {
        // The reboot thread may copy g_file_list at any time.
        std::unique_lock<std::mutex> lock(g_upgrade_mutex, std::defer_lock);
        if (&list == &g_file_list)
            lock.lock();
        std::stable_partition(list.begin(), list.end(), is_mcu_entry);
        entries = list;
    }
    if (entries.empty()) {
        g_finish_upgrade = 1;
        return 0;
    }

    for (const auto& entry : entries) {
        run_program({"killall", "Bellwether"});
        kill_process();
        g_upgrade_status = UPGRADE_STATUS_VERIFYING;

        std::vector<std::string> files;
        const std::uint64_t unpacked = unpack_mark();
        const int type = aes_decompress(entry.c_str(), files);
        g_sub_file_type = type;
        LOG_INFO("file_type {} filePath {}", type, entry);
        if (type == FILE_TYPE_INVALID) {
            g_upgrade_status = UPGRADE_STATUS_VERIFY_FAIL;
            return -1;
        }
        if (!package_verified(type, files)) {
            LOG_ERROR("verify: failed.");
            g_upgrade_status = UPGRADE_STATUS_VERIFY_FAIL;
            remove_unpacked_since(unpacked);
            return -1;
        }
        g_upgrade_status = UPGRADE_STATUS_VERIFIED;

        switch (type) {
        case FILE_TYPE_MCU:
        case FILE_TYPE_AF:
            LOG_INFO("start upgrade file type {}", type);
            // The list ends with one reboot of its own.
            download_listed_image(false, type, files);
            break;
        case FILE_TYPE_SOC:
            LOG_INFO("start upgrade soc.");
            LOG_INFO("start to kill process.");
            LOG_INFO("start to override file.");
            over_ride_file(files);
            break;
        default:
            LOG_ERROR("unknow the file type {}.", type);
            break;
        }

        // What was not moved into the firmware is done with: signatures, the
        // chip-check script, the downloaded controller image, and the folders
        // they were unpacked into.
        remove_file_below_var(entry);
        remove_unpacked_since(unpacked);
    }
    g_finish_upgrade = 1;
    return 0;
}
