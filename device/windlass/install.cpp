#include "install.h"

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install_steps.h"
#include "logger/logger.h"
#include "override.h"
#include "rsa_verify.h"
#include "run_program.h"
#include "unpack_record.h"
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

// How glibc is to keep what the daemon frees, set once before the first
// install allocates anything. A list's names are a hundred thousand small
// blocks, on the heap of the thread that unpacked it. glibc keeps small
// freed blocks apart (its fast bins) until something large is freed next to
// them, and gives back the top of a thread's heap only then, and only past a
// threshold that grows with the largest blocks freed (to 64 MiB on a 64-bit
// system); malloc_trim gives back whole free pages inside every heap, but
// not a thread heap's top. So small blocks are merged as they are freed,
// and the threshold stays at glibc's starting 128 KiB: a freed list reaches
// the top of its heap and goes back to the system as it goes, and large
// blocks are mapped apart and unmapped when freed. What this costs is a
// little speed on small blocks, which the daemon does not allocate in any
// loop that matters.
void keep_freed_memory_returnable()
{
#ifdef __GLIBC__
    static const bool set = [] {
        ::mallopt(M_MXFAST, 0);
        ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        return true;
    }();
    (void)set;
#endif
}

// Every install ends here, once its lists are gone, and so does the finish
// that releases the last install's list: a package of a few hundred
// thousand entries must not leave the daemon holding the memory its lists
// took. What freed blocks leave of whole pages below live ones stays with
// glibc unless it is told to give it back; shrinking the containers alone
// would only return their memory to the allocator.
void give_back_memory()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// Takes the last install's file list out of the upgrade state, with its
// storage (a list package's may name a hundred thousand sub-packages), and
// withdraws its verification.
std::vector<std::string> take_file_list(bool& verified)
{
    std::vector<std::string> files;
    std::lock_guard<std::mutex> lock(g_upgrade_mutex);
    files.swap(g_file_list);
    verified = g_file_list_verified;
    g_file_list_verified = false;
    return files;
}

// Every install, of either entry, begins here under the install lock: the
// previous install's verification no longer stands, its list and what it
// held in memory go, and what earlier installs left under "/var/" goes, but
// for the package about to be opened.
void begin_install(const char* package)
{
    keep_freed_memory_returnable();
    {
        bool verified = false;
        take_file_list(verified);
    }
    give_back_memory();
    remove_unpacked_since(0, package);
}

void publish_file_list(const std::vector<std::string>& files, bool verified)
{
    std::lock_guard<std::mutex> lock(g_upgrade_mutex);
    g_file_list = files;
    g_file_list_verified = verified;
}

struct FreePath {
    void operator()(char* p) const { std::free(p); }
};

// Steps of an IPC install up to its own reboot, under the install lock.
void install_requested_package(const char* path)
{
    if (reboot_pending(path)) {
        // Nothing was installed; the status says so.
        g_file_type = FILE_TYPE_INVALID;
        return;
    }
    g_requested_install_in_steps = true;
    begin_install(path);
    // The unpacker runs `cipher`; the list is only published once it is
    // filled, never held locked around a program.
    std::vector<std::string> files;
    const std::uint64_t unpacked = unpack_mark();
    const int type = aes_decompress(path, files);
    g_file_type = type;
    if (type == FILE_TYPE_INVALID)
        return;  // nothing to install, and no reboot

    if (type == FILE_TYPE_OVERALL) {
        // The list's own archive carries no signatures: what the reboot
        // thread could move from it is never marked verified.
        publish_file_list(files, false);
        upgrade_list(g_file_list);
    } else {
        g_finish_upgrade = 0;
        if (!package_verified(type, files)) {
            LOG_ERROR("verify: failed.");
            g_upgrade_status = UPGRADE_STATUS_VERIFY_FAIL;
            remove_unpacked_since(unpacked);
        } else {
            publish_file_list(files, true);
            g_upgrade_status = UPGRADE_STATUS_VERIFIED;
            if (type == FILE_TYPE_MCU || type == FILE_TYPE_AF) {
                LOG_INFO("start upgrade mcu.");
                download_listed_image(true, type, files);
            } else if (type == FILE_TYPE_SOC) {
                LOG_INFO("start upgrade soc.");
                LOG_INFO("start to kill process.");
                run_program({"killall", "Bellwether"});
                kill_process();
                LOG_INFO("start to override file.");
                over_ride_file(files);
                // Moved: "upgrade_finish" must not move these paths again,
                // whatever may have been put there since.
                publish_file_list(files, false);
            }
        }
        g_finish_upgrade = 1;
    }
    if (g_query_restart == 0)
        reboot_camera();
}

// The TCP entry's steps, under the install lock.
int install_transferred_package(const char* package)
{
    if (reboot_pending(package))
        return -1;
    begin_install(package);

    std::vector<std::string> files;
    const std::uint64_t unpacked = unpack_mark();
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
    if (!package_verified(type, files)) {
        LOG_ERROR("verify: failed.");
        remove_unpacked_since(unpacked);
        return -1;
    }
    if (type == FILE_TYPE_MCU || type == FILE_TYPE_AF) {
        LOG_INFO("start upgrade mcu {}.", type);
        download_listed_image(true, type, files);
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

}  // namespace

int install_received_package(const char* package)
{
    const auto install = one_install_at_a_time();
    const int result = install_transferred_package(package);
    give_back_memory();
    return result;
}

void* decompress_upgrade(void* path)
{
    std::unique_ptr<char, FreePath> owned(static_cast<char*>(path));
    {
        const auto install = one_install_at_a_time();
        install_requested_package(owned.get());
        // Cleared while the lock is held: a transfer's install that takes it
        // next commands its reboot for itself alone.
        g_requested_install_in_steps = false;
        give_back_memory();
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
    {
        // Only the files of a package that passed verification are
        // installed this way, and only once: a later install withdraws the
        // mark, and so does the move itself, since whatever stands at those
        // paths afterwards is no longer what the package brought. Either
        // way the list is done with here, a list package's above all: it is
        // never moved, and may be the largest thing the daemon ever held.
        bool verified = false;
        std::vector<std::string> files = take_file_list(verified);
        if (verified)
            over_ride_file(files);
    }
    give_back_memory();
    reboot_camera();
    return nullptr;
}
