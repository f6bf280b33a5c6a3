#pragma once
// The daemon's upgrade state: what the install steps record and the IPC
// handler reports. Process-wide, never saved; every start of the daemon
// begins from the initial values below.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The package's type byte, and three markers that never appear in a package.
enum {
    FILE_TYPE_INVALID = -1,   // decryption or unpacking failed
    FILE_TYPE_MCU = 0,        // microcontroller image
    FILE_TYPE_SOC = 1,        // system-on-chip files
    FILE_TYPE_AF = 2,         // autofocus-lens controller image
    FILE_TYPE_OVERALL = 3,    // list of sub-packages
    FILE_TYPE_NONE = 4,       // no sub-package yet
    FILE_TYPE_VERIFYING = 5,  // install accepted, type not known yet
};

enum {
    UPGRADE_STATUS_VERIFYING = 0,
    UPGRADE_STATUS_VERIFY_FAIL = 1,
    UPGRADE_STATUS_VERIFIED = 2,
};

enum {
    MCU_UPGRADE_START = 0,        // prepared, nothing sent
    MCU_UPGRADE_DOWNLOADING = 1,
    MCU_UPGRADE_FINISH = 2,       // finish frame acknowledged
    MCU_UPGRADE_FAIL = 3,
};

// A process that another camera program asked to have stopped before a
// system-on-chip install. Both fields always hold NUL-terminated text.
struct t_process_info_t {
    char pid[16];
    char pname[64];
};

// Written and read as a whole by different threads; no reader needs two of
// them to agree with each other.
extern std::atomic<int> g_file_type;
extern std::atomic<int> g_sub_file_type;
extern std::atomic<std::uint8_t> g_upgrade_status;
extern std::atomic<int> g_mcu_upgrade_status;
extern std::atomic<int> g_mcu_upgrade_pos;
extern std::atomic<int> g_finish_upgrade;
extern std::atomic<int> g_query_restart;
// Busy flag: an install begun by an "upgrade_start" request is running.
extern std::atomic<bool> decompressing;
// Set once the daemon commands the camera's reboot ("reboot -d 2" or "-d 4"),
// before its commands run: from then on no install starts, so none can be cut
// short, and the outcome of the install that ends with this reboot is told at
// once (the camera may be gone by the time the commands return). A reboot
// that fails withdraws it: the daemon then stays open for the next install.
extern std::atomic<bool> g_reboot_commanded;
// Set while the install begun by "upgrade_start" runs its steps under the
// install lock, having found no reboot commanded: a reboot marked meanwhile
// is its own, not that of a transfer's install it waited for.
extern std::atomic<bool> g_requested_install_in_steps;

// Marks a reboot as commanded from its first command on; failed() withdraws
// the mark, unless an earlier reboot had set it already.
class RebootMark {
public:
    RebootMark() : marked_before_(g_reboot_commanded.exchange(true)) {}
    RebootMark(const RebootMark&) = delete;
    RebootMark& operator=(const RebootMark&) = delete;

    void failed() const
    {
        if (!marked_before_)
            g_reboot_commanded = false;
    }

private:
    const bool marked_before_;
};

// Guards g_process_info and the package file list of the IPC install. Hold it
// only to copy or change the lists, never while running programs, sleeping or
// moving files.
extern std::mutex g_upgrade_mutex;
extern std::vector<t_process_info_t> g_process_info;
// The paths unpacked by the install an "upgrade_start" request began, kept
// after it for the reboot that a later "upgrade_finish" asks for.
extern std::vector<std::string> g_file_list;
// True only while g_file_list is the list of a package that passed
// verification and has not been moved yet. The two are set together when a
// package passes, and the mark is cleared once the list is moved and when any
// install starts, so the reboot thread never moves files that a later install
// unpacked in their place, nor the same paths twice.
extern bool g_file_list_verified;

// Records a process to stop before a system-on-chip install: one entry per
// name, a re-registered name moving to the end. Text that does not fit the
// fields is refused (-1) rather than cut, so a shortened name can never match
// the wrong process. 0 when recorded.
int upgrade_register_process(const std::string& pid, const std::string& pname);
