#include "platform/process.h"

#include <windows.h>

namespace platform {

RunResult runHiddenAndWait(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return {false, ERROR_INVALID_PARAMETER};
    std::string line = quotedCommandLine(argv);
    if (!fitsCommandLine(line))
        return {false, ERROR_FILENAME_EXCED_RANGE};
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // No application name: the quoted first token names the program.
    if (!::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return {false, static_cast<int>(::GetLastError())};
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return {true, 0};
}

}  // namespace platform
