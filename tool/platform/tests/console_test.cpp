// Lines of a window program reach the files its outputs were redirected
// to, and its exit status the program that started it. That they reach the
// console of a command prompt is shown by starting_console_test.sh (a
// console needs a terminal behind it).
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "test_network.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace {

const std::string kOutputLine = "Camera root password stored.";
const std::string kErrorLine = "a line on standard error";

std::string reporter() { return testsupport::builtProgram(CONSOLE_REPORTER); }

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef _WIN32
// Starts the reporter as a command prompt does, with the given standard
// handles or (none given) with nothing but the prompt's console, and
// returns its exit status.
DWORD runReporter(HANDLE output, HANDLE error)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    BOOL inherit = FALSE;
    if (output && error) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = error;
        startup.hStdInput = nullptr;
        inherit = TRUE;
    }
    std::string line = "\"" + reporter() + "\"";
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup, &process))
        return static_cast<DWORD>(-1);
    ::WaitForSingleObject(process.hProcess, 30000);
    DWORD status = static_cast<DWORD>(-1);
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return status;
}

HANDLE inheritableFile(const std::string& path)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    return ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_ALWAYS, 0, nullptr);
}

#else
int runReporter(const std::string& output, const std::string& error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = reporter();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

}  // namespace

TEST(StartingConsole, RedirectedOutputsKeepTheirLinesAndTheStatusComesBack)
{
    testsupport::TempFolder temp;
    const std::string output = temp / "out.txt";
    const std::string error = temp / "err.txt";
#ifdef _WIN32
    HANDLE out = inheritableFile(output);
    HANDLE err = inheritableFile(error);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    EXPECT_EQ(runReporter(out, err), 3u);
    ::CloseHandle(out);
    ::CloseHandle(err);
#else
    EXPECT_EQ(runReporter(output, error), 3);
#endif
    EXPECT_NE(fileText(output).find(kOutputLine), std::string::npos);
    EXPECT_NE(fileText(error).find(kErrorLine), std::string::npos);
}
