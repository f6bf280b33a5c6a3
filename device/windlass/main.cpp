// Windlass, the camera's upgrade daemon: receives firmware packages on TCP
// port 2688 and installs them, and serves the local IPC requests that start
// or follow an install of a package already on the camera.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "daemon_lock.h"
#include "download.h"
#include "install.h"
#include "ipc_handler.h"
#include "libcommon/t_common.h"
#include "liblocalComm/localsocket.h"
#include "logger/logger.h"
#include "unpack_record.h"

namespace {

const char kReceivedPackage[] = "/var/upgrade.tar.gz";

// The package being received. Only the main thread touches it: the receive
// server's callbacks and the install that follows a transfer.
FILE* g_tar_file = nullptr;
// Its stream buffer: one transfer at a time, so one buffer for the process.
char g_tar_buffer[64 * 1024];

int file_open()
{
    if (g_tar_file)
        std::fclose(g_tar_file);
    g_tar_file = std::fopen(kReceivedPackage, "wb");
    if (!g_tar_file) {
        LOG_ERROR("fopen {} failed", kReceivedPackage);
        return -1;
    }
    // Packets reach the file in a few large writes rather than one or two
    // per packet.
    std::setvbuf(g_tar_file, g_tar_buffer, _IOFBF, sizeof g_tar_buffer);
    return 0;
}

int file_write(const void* data, std::uint32_t len)
{
    if (!g_tar_file)
        return -1;
    if (len > 0 && std::fwrite(data, 1, len, g_tar_file) != len) {
        LOG_ERROR("fwrite {} failed", kReceivedPackage);
        return -1;
    }
    return 0;
}

void file_close(unsigned char complete)
{
    if (g_tar_file) {
        // The last buffered bytes reach the file only here; if they do not,
        // the package is incomplete after all.
        if (std::fclose(g_tar_file) != 0 && complete == 1) {
            LOG_ERROR("fclose {} failed", kReceivedPackage);
            complete = 0;
        }
        g_tar_file = nullptr;
    }
    LOG_INFO("finish: {}", static_cast<int>(complete));
    if (complete != 1)
        return;  // the partial file stays until the next transfer overwrites it

    // The receive server takes the next connection only after this.
    install_received_package(kReceivedPackage);
}

// The daemon's end once it has started: the IPC server thread, and any
// install or reboot thread, may still run and log, so the process ends with
// them at once, without tearing down the logger under their feet. What was
// logged is written out first.
[[noreturn]] void end_daemon()
{
    Logger::get_logger()->flush();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    const T_ArgOption_t option = T_comm_get_option(argc, argv);
    if (option.size == -1)
        return 0;  // the usage text was printed
    const std::string log_file = option.log + "/upgrade.log";
    const int size = option.size == 0 ? 262144 : option.size;

    std::printf("upgrade log file:%s, log level:%s, log file max size:%d, log file max count:%d\n",
                log_file.c_str(), option.level.c_str(), size, option.count);
    std::fflush(stdout);

    // Nothing under "/var/" is read or changed before this: it may all be
    // another running daemon's. Taken before the log is opened, since a
    // second daemon that shares the first's log must not rotate it (its one
    // line could tip the file over its size, and the rotation would rename
    // the first's log and remove its older one): it logs without rotating.
    std::string why_not;
    const bool owner = take_daemon_lock(why_not);
    try {
        Logger::set_log_file(log_file, "upgrade", option.level, owner ? size : INT_MAX, option.count);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot open the log %s: %s\n", log_file.c_str(), e.what());
        return 1;
    }

    // A second daemon ends as one whose port is taken does.
    if (!owner) {
        LOG_ERROR("{}", why_not);
        end_daemon();
    }

    // What an earlier run of the daemon unpacked and left (killed in the
    // middle of an install) goes before anything is served: by the time a
    // camera program stages a package for a request, or a peer sends one,
    // the old record must no longer name a path that may be theirs by then.
    open_unpack_record();
    remove_unpacked_since(0);

    // Whether the IPC server comes up is not waited for: packages sent over
    // TCP are served in any case.
    T_ipc_server_init2(ipc_msg_get_fp);
    T_ipc_server_start(T_ipc_get_upgrade_path());

    startUpgradeServer({file_open, file_close, file_write});
    end_daemon();
}
