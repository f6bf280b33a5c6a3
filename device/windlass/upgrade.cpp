/*
 * Holds the daemon's process-wide upgrade state with its starting values, and the list of
 * processes to stop, which upgrade_register_process fills under g_upgrade_mutex.
 */
#include "upgrade.h"

#include <algorithm>
#include <cstring>

std::atomic<int> g_file_type{FILE_TYPE_VERIFYING};
std::atomic<int> g_sub_file_type{FILE_TYPE_NONE};
std::atomic<std::uint8_t> g_upgrade_status{UPGRADE_STATUS_VERIFYING};
std::atomic<int> g_mcu_upgrade_status{MCU_UPGRADE_START};
std::atomic<int> g_mcu_upgrade_pos{0};
std::atomic<int> g_finish_upgrade{0};
std::atomic<int> g_query_restart{1};
std::atomic<bool> decompressing{false};
std::atomic<bool> g_reboot_commanded{false};
std::atomic<bool> g_requested_install_in_steps{false};

std::mutex g_upgrade_mutex;
std::vector<t_process_info_t> g_process_info;

std::vector<std::string> g_file_list;
bool g_file_list_verified = false;

int upgrade_register_process(const std::string& pid, const std::string& pname)
{
    t_process_info_t entry{};
    // >= leaves room for the NUL: a 15-character pid fits the 16-byte field, a 16-character one is
    // refused.
    if (pid.size() >= sizeof(entry.pid) || pname.size() >= sizeof(entry.pname))
        return -1;
    // size() + 1 copies the terminating NUL as well.
    std::memcpy(entry.pid, pid.c_str(), pid.size() + 1);
    std::memcpy(entry.pname, pname.c_str(), pname.size() + 1);

    std::lock_guard<std::mutex> lock(g_upgrade_mutex);
    // Matches by name only. Registering "rtsp" again with a new pid drops the old entry, then
    // appends the new one at the end.
    const auto same = std::find_if(g_process_info.begin(), g_process_info.end(),
                                   [&](const t_process_info_t& p) { return pname == p.pname; });
    if (same != g_process_info.end())
        g_process_info.erase(same);
    g_process_info.push_back(entry);
    return 0;
}
