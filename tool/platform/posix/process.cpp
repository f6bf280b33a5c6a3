#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {
namespace {

// The helpers running now, each the leader of its own process group, and
// whether the program has ended them for good. A helper is started and
// entered under the lock, so that none escapes an end that comes meanwhile,
// and it leaves only while it has not been reaped: a group is never killed
// by a number that a new process may have taken.
struct Helpers {
    std::mutex mutex;
    std::set<pid_t> running;
    bool ended = false;
};

Helpers& helpers()
{
    // Never destroyed: a helper may still be waited for while the program
    // ends.
    static Helpers* all = new Helpers;
    return *all;
}

// Waits for the child to end without reaping it.
void waitForEnd(pid_t pid)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

}  // namespace

RunResult runHiddenAndWait(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return {false, EINVAL};
    if (!fitsCommandLine(quotedCommandLine(argv)))
        return {false, E2BIG};

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A group of its own, numbered as the helper: what it starts is in it too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(helpers().mutex);
        if (helpers().ended)
            error = ECANCELED;
        else
            error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
        if (error == 0)
            helpers().running.insert(pid);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return {false, error};

    waitForEnd(pid);
    {
        std::lock_guard<std::mutex> lock(helpers().mutex);
        helpers().running.erase(pid);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {true, 0};
}

void endChildProcesses()
{
    std::lock_guard<std::mutex> lock(helpers().mutex);
    helpers().ended = true;
    for (pid_t group : helpers().running)
        ::kill(-group, SIGKILL);
}

}  // namespace platform
