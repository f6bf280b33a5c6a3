#include "platform/process.h"

#include <windows.h>

#include "wide.h"

namespace platform {

RunResult runHiddenAndWait(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return {false, ERROR_INVALID_PARAMETER};
    // The limit counts the UTF-16 units the system receives.
    std::wstring line = win32::widen(quotedCommandLine(argv));
    if (line.size() + 1 > kMaxCommandLine)
        return {false, ERROR_FILENAME_EXCED_RANGE};
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A console helper gets no console window at all; a window of any other
    // helper starts hidden.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // No application name: the quoted first token names the program.
    if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &process))
        return {false, static_cast<int>(::GetLastError())};
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return {true, 0};
}

}  // namespace platform
