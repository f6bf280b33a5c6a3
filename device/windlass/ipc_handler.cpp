#include "ipc_handler.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "install.h"
#include "libcommon/url/url.h"
#include "liblocalComm/localsocket.h"
#include "logger/logger.h"
#include "upgrade.h"

namespace {

constexpr const char* kService = "upgrade";

using Params = std::map<std::string, std::string>;

const char* type_name(int type)
{
    switch (type) {
    case FILE_TYPE_MCU: return "mcu";
    case FILE_TYPE_SOC: return "soc";
    case FILE_TYPE_AF: return "af";
    case FILE_TYPE_OVERALL: return "overall";
    default: return "unknow";
    }
}

// Starts `body` on a thread nobody waits for. false when no thread could be
// started.
bool start_detached(void* (*body)(void*), void* arg)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return failed == 0;
}

void upgrade_start(const Params& request, Params& reply)
{
    // Only this thread tests and sets the flag; the install thread clears it
    // when it ends. While a reboot is commanded the daemon is busy.
    if (decompressing.load() || g_reboot_commanded.load()) {
        LOG_INFO("It's already being upgraded !");
        return;
    }
    decompressing = true;
    const std::string& value = request.at("value");
    char* path = static_cast<char*>(std::malloc(value.size() + 1));
    if (!path) {
        LOG_ERROR("no memory for the package path.");
        decompressing = false;
        return;
    }
    std::memcpy(path, value.c_str(), value.size() + 1);
    const int file_type = g_file_type.exchange(FILE_TYPE_VERIFYING);
    const int sub_file_type = g_sub_file_type.exchange(FILE_TYPE_VERIFYING);
    if (request.at("QueryRestart") == "0")
        g_query_restart = 0;
    if (!start_detached(decompress_upgrade, path)) {
        // Nothing will clear the flag or release the path but this, and no
        // install is on its way for the status to report.
        LOG_ERROR("cannot start the install thread.");
        std::free(path);
        g_file_type = file_type;
        g_sub_file_type = sub_file_type;
        decompressing = false;
        return;
    }
    reply["step"] = "verifying";
}

// The step the upgrade state shows, as it stands.
void report_upgrade_state(Params& reply)
{
    const int gt = g_file_type;
    const int st = g_sub_file_type;
    const int us = g_upgrade_status;
    const int ms = g_mcu_upgrade_status;
    const int fin = g_finish_upgrade;
    const int pos = g_mcu_upgrade_pos;

    if (gt == FILE_TYPE_INVALID || st == FILE_TYPE_INVALID) {
        reply["step"] = "verify_fail";
        return;
    }
    if (gt == FILE_TYPE_VERIFYING || (gt == FILE_TYPE_OVERALL && st == FILE_TYPE_VERIFYING)) {
        reply["step"] = "verifying";
        return;
    }
    LOG_INFO("file type {}, sub file type {}", gt, st);

    const bool controller = gt == FILE_TYPE_MCU || gt == FILE_TYPE_AF ||
                            (gt == FILE_TYPE_OVERALL && (st == FILE_TYPE_MCU || st == FILE_TYPE_AF));
    if (controller) {
        if (us == UPGRADE_STATUS_VERIFY_FAIL) {
            reply["step"] = "verify_fail";
            return;
        }
        if (us == UPGRADE_STATUS_VERIFYING) {
            reply["step"] = "verifying";
            return;
        }
        reply["upgrade_type"] = (gt == FILE_TYPE_MCU || st == FILE_TYPE_MCU) ? "mcu" : "af";
        switch (ms) {
        case MCU_UPGRADE_START: reply["step"] = "start"; break;
        case MCU_UPGRADE_DOWNLOADING: reply["step"] = std::to_string(pos); break;
        case MCU_UPGRADE_FINISH:
            reply["step"] = (gt == FILE_TYPE_OVERALL && fin == 0) ? "processing" : "finish";
            break;
        default: reply["step"] = "err"; break;
        }
        return;
    }

    reply["upgrade_type"] = "soc";
    if (us == UPGRADE_STATUS_VERIFY_FAIL)
        reply["step"] = "verify_fail";
    else if (us == UPGRADE_STATUS_VERIFIED)
        reply["step"] = fin == 1 ? "finish" : "processing";
}

// Whether `step` ends an install: the client that reads it may ask for the
// next one.
bool is_final_step(const std::string& step)
{
    return step == "verify_fail" || step == "finish" || step == "err";
}

void upgrade_status(Params& reply)
{
    // A requested install publishes its outcome before its thread has done
    // (the unpacked files of a failed package still go, the memory is given
    // back) and clears `decompressing` last; a client that read the outcome
    // and asked for the next install at once would be refused. So no outcome
    // is told until the flag is clear: read first, it is clear by the time a
    // start that follows this reply on this thread tests it. An earlier
    // install's verdict, still in the state while this one verifies, is held
    // back the same way.
    // An install that ends with a reboot of its own is told from the moment
    // that reboot is marked as commanded, before its commands run: no next
    // install is taken from then on anyway, and once they return the camera
    // may be gone. The install's state is final before the mark is set. A
    // reboot of a transfer's install that the requested one waits for tells
    // nothing: the state is that install's.
    const bool requested_install_runs =
        decompressing.load() && !(g_reboot_commanded.load() && g_requested_install_in_steps.load());
    report_upgrade_state(reply);
    const auto step = reply.find("step");
    if (!requested_install_runs || step == reply.end() || !is_final_step(step->second))
        return;
    if (step->second == "verify_fail") {
        step->second = "verifying";
        reply.erase("upgrade_type");
    } else {
        step->second = "processing";
    }
}

void upgrade_finish(Params&)
{
    const int gt = g_file_type;
    if (gt != FILE_TYPE_SOC && gt != FILE_TYPE_OVERALL)
        return;
    LOG_INFO("start upgrade soc.");
    LOG_INFO("start to kill process.");
    if (!start_detached(thread_reboot, nullptr))
        LOG_ERROR("cannot start the reboot thread.");
}

void register_process(const Params& request)
{
    const std::string& pid = request.at("pid");
    const std::string& pname = request.at("pname");
    LOG_INFO("pid: {}, pname: {}", pid, pname);
    if (pid.empty())
        return;
    if (upgrade_register_process(pid, pname) != 0)
        LOG_ERROR("process {} not registered: pid or name too long.", pname);
}

// A decimal number as far as it goes; text that is not one reads as 0, and a
// number beyond int is taken as the nearest int.
int level_number(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace

int ipc_msg_get_fp(unsigned char* request, int request_len, unsigned char* reply, int* reply_len)
{
    char* text = reinterpret_cast<char*>(request);
    LOG_INFO("msg {}", std::string(text, static_cast<std::size_t>(request_len > 0 ? request_len : 0)));

    Params params = {{"func", ""}, {"value", ""}, {"pid", ""}, {"pname", ""}, {"QueryRestart", "1"}};
    T_comm_url_unpacket(text, kService, params);

    Params answer;
    const std::string& func = params["func"];
    if (func == "upgrade_start")
        upgrade_start(params, answer);
    else if (func == "upgrade_status")
        upgrade_status(answer);
    else if (func == "upgrade_finish")
        upgrade_finish(answer);
    else if (func == "process")
        register_process(params);
    else if (func == "set_log_level")
        Logger::set_level(level_number(params["value"]));

    answer["func"] = type_name(g_file_type);
    const std::string packed = T_comm_url_packet(kService, answer);
    // The reply and its NUL must fit the server's buffer; none of the
    // replies above comes near it.
    const std::size_t length = std::min<std::size_t>(packed.size(), IPC_REPLY_MAX - 1);
    std::memcpy(reply, packed.data(), length);
    reply[length] = '\0';
    *reply_len = static_cast<int>(length);
    return 0;
}
