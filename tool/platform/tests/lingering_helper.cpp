// Started by the process tests as a helper that does not end by itself: it
// writes its process id to the file named by its first argument and, when a
// second file is named, starts a copy of itself that writes its id there,
// the way a program starts another (same process group, same job). Then it
// waits. After a minute it ends all the same, so that a test that fails
// leaves nothing running for long.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

unsigned long ownId()
{
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// Written under another name first, so that a reader never sees half a number.
bool writeId(const std::string& path)
{
    const std::string partial = path + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file)
        return false;
    std::fprintf(file, "%lu\n", ownId());
    if (std::fclose(file) != 0)
        return false;
    std::remove(path.c_str());
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

bool startCopy(const char* self, const std::string& idFile)
{
#ifdef _WIN32
    (void)self;
    char program[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    std::string line = "\"" + std::string(program) + "\" \"" + idFile + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessA(program, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &process))
        return false;
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return true;
#else
    std::string file = idFile;
    char* argv[] = {const_cast<char*>(self), file.data(), nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || !writeId(argv[1]))
        return 2;
    if (argc >= 3 && !startCopy(argv[0], argv[2]))
        return 3;
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}
