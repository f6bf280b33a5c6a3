/*
 * Decides whether this process runs in the camera sandbox through checks that stop at the first
 * failure: CAMERA_SANDBOX equals "1", the last "/var" mount names "camera-var", and statfs reports
 * the tmpfs type for "/var" and "/tmp". Outside it, the guard prints a camera-sandbox command line
 * and exits with status 2.
 */
#include "sandbox_guard.h"

#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace windlass_testing {

namespace {

// Compared with the f_type that statfs fills in.
constexpr long kTmpfsMagic = 0x01021994;

bool on_tmpfs(const char* path)
{
    struct statfs fs {};
    return ::statfs(path, &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
}

// The last mount on "/var" is the one in force: the sandbox names its tmpfs
// "camera-var".
bool var_is_the_sandboxes()
{
    std::ifstream mounts("/proc/self/mounts");
    std::string source, target, rest;
    bool sandboxed = false;
    // Each line splits into source, target and the rest, so a later "/var" mount overrides the
    // result of an earlier one.
    while (mounts >> source >> target && std::getline(mounts, rest))
        if (target == "/var")
            sandboxed = source == "camera-var";
    return sandboxed;
}

}  // namespace

bool inside_camera_sandbox()
{
    const char* marker = std::getenv("CAMERA_SANDBOX");
    return marker && std::strcmp(marker, "1") == 0 && var_is_the_sandboxes() && on_tmpfs("/var") &&
           on_tmpfs("/tmp");
}

void refuse_to_run_outside_camera_sandbox(const char* program, const char* arguments)
{
    if (inside_camera_sandbox())
        return;
    std::fprintf(stderr,
                 "%s runs the camera's programs and writes its folders: run it inside the camera sandbox: "
                 "camera-sandbox %s%s%s\n",
                 program, program, *arguments ? " " : "", arguments);
    std::exit(2);
}

}  // namespace windlass_testing
