#include "platform/process.h"

#include <windows.h>

#include <mutex>

#include "process_calls.h"
#include "wide.h"

namespace platform {
namespace win32 {

ProcessCalls& processCalls()
{
    static ProcessCalls calls;
    return calls;
}

}  // namespace win32

namespace {

using win32::processCalls;

// The short (8.3) form of a prefixed path in the classic form; nothing
// where the path names nothing.
std::wstring shortForm(const std::wstring& longForm)
{
    DWORD needed = processCalls().shortPathName(longForm.c_str(), nullptr, 0);
    if (needed == 0)
        return {};
    std::wstring shortForm(needed, L'\0');
    DWORD length = processCalls().shortPathName(longForm.c_str(), shortForm.data(), needed);
    if (length == 0 || length >= needed)
        return {};
    shortForm.resize(length);
    return win32::withoutPrefix(shortForm);
}

// Process creation takes no program path longer than the classic 260
// characters, not even in the "\\?\" form. Such a program is started by
// its short (8.3) name, which exists where the volume keeps short names.
bool shortProgramPath(const std::string& path, std::wstring* program)
{
    const std::optional<std::wstring> longForm = win32::filePath(path);
    if (!longForm)
        return false;
    std::wstring shortened = shortForm(*longForm);
    if (shortened.empty() || shortened.size() >= MAX_PATH)
        return false;
    *program = shortened;
    return true;
}

// Whether text reaches a helper with a plain main() intact: such a helper
// receives its command line converted to the system's 8-bit code page,
// where a letter outside it becomes "?".
bool survivesCodePage(const std::wstring& text)
{
    const UINT codePage = ::GetACP();
    if (text.empty() || codePage == CP_UTF8)
        return true;
    BOOL lost = FALSE;
    int length = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, &lost);
    return length > 0 && !lost;
}

// Whether an argument is an absolute path: "C:\..." or "C:/...", a share's
// "\\server\share\..." or the prefixed "\\?\...", with either separator.
bool isAbsolutePath(const std::string& arg)
{
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (arg.size() >= 3 && letter(arg[0]) && arg[1] == ':' && separator(arg[2]))
        return true;
    return arg.size() >= 3 && separator(arg[0]) && separator(arg[1]) && !separator(arg[2]);
}

// What a helper gets for one argument. A path that does not survive the
// code page would open nothing in a helper with a plain main() (the cipher
// tool is an outside program), so it goes by its short name, which the
// system makes of ASCII letters. A file that is not there yet (the output
// a helper is to write) goes as its folder's short name and its own name.
// Only an absolute path is looked up, as the tool hands over every path it
// means: any other argument (a password, a name, an option) would be read
// against the current folder, and a file there that happens to bear its
// text would have it replaced by that file's short name. Where the volume
// keeps no short names, or the argument is no absolute path, the argument
// goes as it is.
std::string helperArgument(const std::string& arg)
{
    const std::optional<std::wstring> wide = win32::widen(arg);
    if (!wide || survivesCodePage(*wide) || !isAbsolutePath(arg))
        return arg;
    const std::optional<std::wstring> longForm = win32::filePath(arg);
    if (!longForm)
        return arg;
    std::wstring shortened = shortForm(*longForm);
    if (shortened.empty()) {
        const std::size_t cut = longForm->rfind(L'\\');
        const std::wstring folder = shortForm(longForm->substr(0, cut));
        if (!folder.empty())
            shortened = folder + longForm->substr(cut);
    }
    if (shortened.empty() || !survivesCodePage(shortened))
        return arg;
    return win32::narrow(shortened);
}

// The null device, inheritable so that a child can be handed it; read and
// write, so that it serves as every standard handle.
HANDLE openNullDevice()
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                         OPEN_EXISTING, 0, nullptr);
}

// An attribute list that lets a child inherit the one handle given and
// nothing else the tool holds (a socket to the camera, a package file).
class InheritOnly {
public:
    explicit InheritOnly(HANDLE handle) : handle_(handle)
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &handle_, sizeof handle_,
                                            nullptr, nullptr))
                list_ = list;
            else
                ::DeleteProcThreadAttributeList(list);
        }
    }
    ~InheritOnly()
    {
        if (list_)
            ::DeleteProcThreadAttributeList(list_);
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    HANDLE handle_;
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The job object every helper runs in, and whether the program has ended
// them for good. The system kills the processes of the job once the last
// handle on it closes, which the program's end closes whichever way it
// ends. A helper starts suspended and runs only once it is in the job, so
// nothing it starts can be outside it.
struct Helpers {
    std::mutex mutex;
    HANDLE job = nullptr;
    bool ended = false;
};

Helpers& helpers()
{
    // Never destroyed: a helper may still be waited for while the program
    // ends.
    static Helpers* all = new Helpers;
    return *all;
}

// The job, made at the first start; the caller holds the lock. Nothing when
// it cannot be made, with the system's code in error.
HANDLE helperJob(DWORD* error)
{
    Helpers& all = helpers();
    if (all.job)
        return all.job;
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        *error = ::GetLastError();
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        *error = ::GetLastError();
        ::CloseHandle(job);
        return nullptr;
    }
    all.job = job;
    return job;
}

}  // namespace

RunResult runHiddenAndWait(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return {false, ERROR_INVALID_PARAMETER};
    std::vector<std::string> passed;
    for (const std::string& arg : argv)
        passed.push_back(helperArgument(arg));
    const std::optional<std::wstring> line = win32::widen(quotedCommandLine(passed));
    if (!line)
        return {false, ERROR_NO_UNICODE_TRANSLATION};
    // The limit counts the UTF-16 units the system receives.
    if (line->size() + 1 > kMaxCommandLine)
        return {false, ERROR_FILENAME_EXCED_RANGE};
    std::vector<wchar_t> buffer(line->begin(), line->end());
    buffer.push_back(L'\0');

    // The quoted first token names the program; only one whose path passes
    // the classic limit is named on its own as well (see shortProgramPath).
    std::wstring program;
    if (win32::widen(argv[0])->size() >= MAX_PATH && !shortProgramPath(argv[0], &program))
        return {false, ERROR_FILENAME_EXCED_RANGE};

    // Without handles of its own a console helper reads a new console that
    // nobody sees or types into: a question (7-Zip's password prompt for an
    // encrypted archive) would wait for ever, and the upgrade job with it.
    // The null device ends its input at once; its output went to that
    // unseen console before and goes nowhere now.
    HANDLE nul = openNullDevice();
    if (nul == INVALID_HANDLE_VALUE)
        return {false, static_cast<int>(::GetLastError())};
    InheritOnly inherit(nul);
    if (!inherit.list()) {
        DWORD code = ::GetLastError();
        ::CloseHandle(nul);
        return {false, static_cast<int>(code)};
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.hStdInput = nul;
    startup.StartupInfo.hStdOutput = nul;
    startup.StartupInfo.hStdError = nul;
    // A console helper gets no console window at all; a window of any other
    // helper starts hidden.
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.lpAttributeList = inherit.list();
    PROCESS_INFORMATION process{};
    {
        std::lock_guard<std::mutex> lock(helpers().mutex);
        DWORD code = ERROR_CANCELLED;
        HANDLE job = helpers().ended ? nullptr : helperJob(&code);
        if (!job) {
            ::CloseHandle(nul);
            return {false, static_cast<int>(code)};
        }
        const BOOL started = processCalls().createProcess(
            program.empty() ? nullptr : program.c_str(), buffer.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr, nullptr,
            &startup.StartupInfo, &process);
        code = ::GetLastError();
        ::CloseHandle(nul);
        if (!started)
            return {false, static_cast<int>(code)};
        // A helper that cannot be put in the job would outlive the tool: it
        // never runs.
        if (!::AssignProcessToJobObject(job, process.hProcess)) {
            code = ::GetLastError();
            ::TerminateProcess(process.hProcess, ERROR_CANCELLED);
            ::WaitForSingleObject(process.hProcess, INFINITE);
            ::CloseHandle(process.hProcess);
            ::CloseHandle(process.hThread);
            return {false, static_cast<int>(code)};
        }
        ::ResumeThread(process.hThread);
    }
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return {true, 0};
}

void endChildProcesses()
{
    std::lock_guard<std::mutex> lock(helpers().mutex);
    helpers().ended = true;
    // The last handle on the job: the system kills what runs in it.
    if (helpers().job) {
        ::CloseHandle(helpers().job);
        helpers().job = nullptr;
    }
}

}  // namespace platform
