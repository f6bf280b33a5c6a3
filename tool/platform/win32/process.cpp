#include "platform/process.h"

#include <windows.h>

#include "wide.h"

namespace platform {
namespace {

// Process creation takes no program path longer than the classic 260
// characters, not even in the "\\?\" form. Such a program is started by
// its short (8.3) name, which exists where the volume keeps short names.
bool shortProgramPath(const std::string& path, std::wstring* program)
{
    const std::wstring longForm = win32::filePath(path);
    DWORD needed = ::GetShortPathNameW(longForm.c_str(), nullptr, 0);
    if (needed == 0)
        return false;
    std::wstring shortForm(needed, L'\0');
    DWORD length = ::GetShortPathNameW(longForm.c_str(), shortForm.data(), needed);
    if (length == 0 || length >= needed)
        return false;
    shortForm.resize(length);
    if (shortForm.rfind(L"\\\\?\\", 0) == 0)
        shortForm.erase(0, 4);
    if (shortForm.size() >= MAX_PATH)
        return false;
    *program = shortForm;
    return true;
}

}  // namespace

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
    // The quoted first token names the program; only one whose path passes
    // the classic limit is named on its own as well (see shortProgramPath).
    std::wstring program;
    if (win32::widen(argv[0]).size() >= MAX_PATH && !shortProgramPath(argv[0], &program))
        return {false, ERROR_FILENAME_EXCED_RANGE};
    if (!::CreateProcessW(program.empty() ? nullptr : program.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process))
        return {false, static_cast<int>(::GetLastError())};
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return {true, 0};
}

}  // namespace platform
