#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "logger/logger.h"
#include "unique_fd.h"
#include "upgrade.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The descriptor a handed file gets in the program.
constexpr int kHandedFd = 3;

// What every bound has at least, and the slowest rate at which a package is
// expected to be decrypted or a file written to flash (bytes per second).
constexpr milliseconds kBoundFloor = std::chrono::seconds(30);
constexpr std::uint64_t kSlowestRate = 512 * 1024;

// How long the output of a program that has ended is still read: what it
// wrote is in the pipe by then, and only something it started and left
// running (holding the pipe) could still add to it.
constexpr milliseconds kOutputGrace = std::chrono::seconds(1);
// How often a running program whose output is read is checked for its end.
constexpr milliseconds kEndCheck(50);

// Owns the file actions of one start.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    // dup2 clears close-on-exec on the copy, so only the descriptors named
    // here stay open across exec.
    void give(int fd, int as) { posix_spawn_file_actions_adddup2(&actions_, fd, as); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Starts argv in a process group of its own, so that the bound can end what
// it started too (a script's children). The child's id, or -1 after logging
// why.
pid_t start(const std::vector<std::string>& argv, const SpawnActions& actions)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, args[0], actions.get(), &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (failed != 0) {
        LOG_ERROR("cannot start {}: {}", argv[0], std::strerror(failed));
        return -1;
    }
    return pid;
}

int exit_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Whether the child has ended, without reaping it: while it is a zombie its
// id cannot be given to another process or group.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Reaps the child, which has ended or been killed. Its exit status.
int reap(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid)
            return exit_status(status);
        if (errno != EINTR)
            return -1;
    }
}

// Waits for the child until `deadline`; past it the child's process group is
// killed and the child reaped. Checked at growing intervals: most programs
// end within a few milliseconds, and the camera's kernel may offer no
// descriptor to wait on.
int wait_for(pid_t pid, const std::string& name, Clock::time_point deadline, milliseconds bound)
{
    milliseconds pause(1);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return exit_status(status);
        if (ended < 0 && errno != EINTR)
            return -1;
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, milliseconds(50));
    }
    LOG_ERROR("{} did not end within {} s, killed", name,
              std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

}  // namespace

const char* const kHandedFilePath = "/proc/self/fd/3";

milliseconds bound_for_bytes(std::uint64_t bytes)
{
    return kBoundFloor + milliseconds(bytes / kSlowestRate * 1000);
}

int run_program(const std::vector<std::string>& argv, milliseconds bound)
{
    if (argv.empty())
        return -1;
    const auto deadline = Clock::now() + bound;
    const pid_t pid = start(argv, SpawnActions());
    return pid < 0 ? -1 : wait_for(pid, argv[0], deadline, bound);
}

int run_program_on_file(const std::vector<std::string>& argv, int fd, milliseconds bound)
{
    if (argv.empty())
        return -1;
    const auto deadline = Clock::now() + bound;
    SpawnActions actions;
    actions.give(fd, kHandedFd);
    const pid_t pid = start(argv, actions);
    return pid < 0 ? -1 : wait_for(pid, argv[0], deadline, bound);
}

int run_program(const std::vector<std::string>& argv, std::string& output, milliseconds bound)
{
    output.clear();
    if (argv.empty())
        return -1;
    const auto deadline = Clock::now() + bound;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        LOG_ERROR("cannot start {}: {}", argv[0], std::strerror(errno));
        return -1;
    }
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    SpawnActions actions;
    actions.give(write_end.get(), STDOUT_FILENO);
    const pid_t pid = start(argv, actions);
    write_end.reset();
    if (pid < 0)
        return -1;

    // Read while the program runs: one with more output than the pipe holds
    // would otherwise block for ever. The output's end may never come while
    // anything the program started keeps the pipe open, so once the program
    // itself has ended, the rest is read for a short grace only.
    char chunk[4096];
    bool open = true;
    bool done = false;
    auto until = deadline;
    milliseconds pause(1);
    for (;;) {
        if (!done && has_ended(pid)) {
            done = true;
            until = std::min(deadline, Clock::now() + kOutputGrace);
        }
        if (done && !open)
            break;
        const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            break;
        // Until the program ends, no wait is long: its end is only seen
        // between waits.
        const milliseconds wait = done ? left : std::min(left, kEndCheck);
        if (!open) {
            // The output ended before the program did.
            std::this_thread::sleep_for(std::min(wait, pause));
            pause = std::min(pause * 2, kEndCheck);
            continue;
        }
        pollfd readable{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR)
            open = false;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(read_end.get(), chunk, sizeof(chunk));
        if (n > 0)
            output.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            open = false;
    }
    if (!done)
        return wait_for(pid, argv[0], deadline, bound);

    // The program has ended but is not reaped yet, so its id still names its
    // process group and nobody else's: whatever it left running there goes
    // now, whether or not it still held the output.
    if (open)
        LOG_WARN("{} ended, what it started kept its output open: killed", argv[0]);
    ::kill(-pid, SIGKILL);
    return reap(pid);
}

bool command_reboot(int delay_seconds)
{
    const RebootMark mark;
    const int status = run_program({"reboot", "-d", std::to_string(delay_seconds)});
    if (status != 0) {
        LOG_ERROR("reboot -d {} failed: {}", delay_seconds, status);
        mark.failed();
        return false;
    }
    return true;
}
