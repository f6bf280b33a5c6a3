#include "run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger/logger.h"
#include "unique_fd.h"
#include "upgrade.h"

extern char** environ;

namespace {

// Starts argv; with `actions` given, the child gets them (standard output
// redirected). The child's id, or -1 after logging why.
pid_t start(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
    if (failed != 0) {
        LOG_ERROR("cannot start {}: {}", argv[0], std::strerror(failed));
        return -1;
    }
    return pid;
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

int run_program(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return -1;
    const pid_t pid = start(argv, nullptr);
    return pid < 0 ? -1 : wait_for(pid);
}

int run_program(const std::vector<std::string>& argv, std::string& output)
{
    output.clear();
    if (argv.empty())
        return -1;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        LOG_ERROR("cannot start {}: {}", argv[0], std::strerror(errno));
        return -1;
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so only the child's standard
    // output stays open across exec.
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    const pid_t pid = start(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    write_end.reset();
    if (pid < 0)
        return -1;

    // Read to the end before waiting: a program with more output than the
    // pipe holds would otherwise block for ever.
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), chunk, sizeof(chunk));
        if (n > 0) {
            output.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    return wait_for(pid);
}

bool command_reboot(int delay_seconds)
{
    const int status = run_program({"reboot", "-d", std::to_string(delay_seconds)});
    if (status != 0) {
        LOG_ERROR("reboot -d {} failed: {}", delay_seconds, status);
        return false;
    }
    g_reboot_commanded = true;
    return true;
}
