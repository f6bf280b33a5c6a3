#include "override.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "libcommon/t_common.h"
#include "logger/logger.h"
#include "rsa_verify.h"
#include "run_program.h"
#include "upgrade.h"

namespace {

constexpr const char* kUnpackFolder = "/var/";

// R, the file's path inside the package, or "" when it cannot be installed:
// no "/var/" to take it from, nothing after it, or a ".." component, which
// would lead out of the firmware folder.
std::string installable_path(const std::string& entry)
{
    const auto at = entry.find(kUnpackFolder);
    if (at == std::string::npos)
        return {};
    const std::string rel = entry.substr(at + std::char_traits<char>::length(kUnpackFolder));
    std::size_t start = 0;
    while (start <= rel.size()) {
        const auto end = std::min(rel.find('/', start), rel.size());
        if (rel.compare(start, end - start, "..") == 0)
            return {};
        start = end + 1;
    }
    return rel;
}

}  // namespace

int over_ride_file(std::vector<std::string>& list)
{
    // `mv` between the camera's file systems copies: its bound, and that of
    // the `sync` that writes the copies out, grow with the bytes moved.
    std::uint64_t moved = 0;
    for (const auto& entry : list) {
        // Signatures and the chip-check script serve the install; they are
        // not part of the firmware.
        if (is_signature_file(entry) || entry == kCheckChipScript)
            continue;
        const std::string rel = installable_path(entry);
        if (rel.empty())
            continue;
        const std::string dest = std::string(kFirmwareFolder) + "/" + rel;
        T_comm_mkdir(dest.substr(0, dest.rfind('/') + 1));
        // Paths go to `mv` as they are, one argument each: a name with blanks
        // or shell characters stays one file. Both begin with "/", so neither
        // can be taken for an option.
        struct stat source {};
        const std::uint64_t bytes =
            ::lstat(entry.c_str(), &source) == 0 ? static_cast<std::uint64_t>(source.st_size) : 0;
        moved += bytes;
        run_program({"mv", entry, dest}, bound_for_bytes(bytes));
    }
    run_program({"sync"}, bound_for_bytes(moved));
    return 0;
}

int kill_process()
{
    // The IPC thread may register more processes meanwhile; `killall` runs
    // only after the lock is released.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(g_upgrade_mutex);
        for (const auto& p : g_process_info)
            names.emplace_back(p.pname);
    }
    for (const auto& name : names) {
        // `killall` would read such a name as one of its options.
        if (!name.empty() && name[0] == '-') {
            LOG_ERROR("process name {} not stopped: it reads as an option", name);
            continue;
        }
        const std::string command = "killall " + name;
        run_program({"killall", name});
        LOG_INFO("{} success.", command);
    }
    return 0;
}
