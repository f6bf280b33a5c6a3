/*
 * Only after the sandbox check passes, bind-mounts /dev/null over each /dev/ttyS* path that glob
 * finds; a path that cannot be covered is reported on stderr and the remaining ones are still
 * tried.
 */
#include "serial_guard.h"

#include "sandbox_guard.h"

#include <glob.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace windlass_testing {

void cover_host_serial_ports()
{
    if (!inside_camera_sandbox())
        return;
    glob_t found{};
    if (::glob("/dev/ttyS*", 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            if (::mount("/dev/null", found.gl_pathv[i], nullptr, MS_BIND, nullptr) != 0)
                std::fprintf(stderr, "cannot cover %s: %s\n", found.gl_pathv[i], std::strerror(errno));
        }
    }
    ::globfree(&found);
}

}  // namespace windlass_testing
