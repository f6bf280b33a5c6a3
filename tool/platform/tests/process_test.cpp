#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "test_network.h"
#include "through_layer.h"

#ifdef _WIN32
#include <map>

#include <windows.h>

#include "platform/win32/process_calls.h"
#include "platform/win32/wide.h"
#endif

using platform::quotedCommandLine;
using platform::runHiddenAndWait;

TEST(QuotedCommandLine, QuotesWhatTheRuntimeWouldSplitOrStrip)
{
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    const Case cases[] = {
        {{"C:\\t\\uvc\\Quillon.exe", "0", "D:\\fw\\pkg.bin", "D:\\fw\\pkg_unpacked\\tempfile1.tar.gz"},
         "\"C:\\t\\uvc\\Quillon.exe\" 0 \"D:\\fw\\pkg.bin\" \"D:\\fw\\pkg_unpacked\\tempfile1.tar.gz\""},
        {{"7za.exe", "e", "-aoa"}, "7za.exe e -aoa"},
        {{"a", "-oC:\\out dir"}, "a \"-oC:\\out dir\""},
        {{"a", ""}, "a \"\""},
        {{"a", "C:\\dir\\"}, "a \"C:\\dir\\\\\""},
        {{"a", "say \"hi\""}, "a \"say \\\"hi\\\"\""},
        {{"a", "x\\\\\"y"}, "a \"x\\\\\\\\\\\"y\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quotedCommandLine(c.argv), c.line);
}

TEST(QuotedCommandLine, TheBoundCountsTheTerminatingZero)
{
    EXPECT_TRUE(platform::fitsCommandLine(std::string(platform::kMaxCommandLine - 1, 'x')));
    EXPECT_FALSE(platform::fitsCommandLine(std::string(platform::kMaxCommandLine, 'x')));
}

namespace {

// Whether the volume of path gives its files short (8.3) names, as a
// volume formatted with the default settings does; names elsewhere are
// short already.
bool keepsShortNames([[maybe_unused]] const std::string& path)
{
#ifdef _WIN32
    const std::wstring wide(path.begin(), path.end());  // an ASCII path
    const std::wstring name = L"a-name-longer-than-8.3";
    const std::wstring probe = wide + L"\\" + name;
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    wchar_t shortName[MAX_PATH];
    DWORD length = ::GetShortPathNameW(probe.c_str(), shortName, MAX_PATH);
    ::CloseHandle(file);
    const std::wstring shortened(shortName, length < MAX_PATH ? length : 0);
    return !shortened.empty() && shortened.compare(shortened.size() - std::min(shortened.size(), name.size()),
                                                   std::wstring::npos, name) != 0;
#else
    return true;
#endif
}

// The program the tests start: it writes down the arguments it was given.
std::string recorder() { return testsupport::builtProgram(ARGUMENT_RECORDER); }

std::vector<std::string> recorded(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> args;
    std::size_t length = 0;
    while (in >> length) {
        in.get();
        std::string arg(length, '\0');
        in.read(arg.data(), static_cast<std::streamsize>(length));
        in.get();
        args.push_back(arg);
    }
    return args;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

class RunHiddenAndWait : public ::testing::Test {
protected:
    testsupport::TempFolder dir;
};

TEST_F(RunHiddenAndWait, PassesArgumentsUnsplitAndWaitsForTheEnd)
{
    // Spaces, quotes, empty arguments, backslashes before quotes and at the
    // end, and shell syntax reach the program as they are.
    const std::vector<std::string> args = {
        "plain", "a b", "say \"hi\"", "", "C:\\dir\\", "x\\\\\"y", "a\\b", "\\\\server\\share\\",
        "$(touch shell-ran); d", "%PATH%", "tab\there", "\"", "\\",
    };
    const std::string out = dir / "args";
    std::vector<std::string> argv{recorder(), out};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = runHiddenAndWait(argv);
    ASSERT_TRUE(result.ran) << result.error;
    EXPECT_EQ(recorded(out), args) << "the child had ended when the call returned, with every argument intact";
    EXPECT_FALSE(std::filesystem::exists("shell-ran"));
}

TEST_F(RunHiddenAndWait, GivesTheChildNothingToReadAndIgnoresItsStatus)
{
    // The recorder reads its input to the end, as a helper that asks a
    // question waits for its answer; the null device ends it at once (an
    // input nobody gives would keep it, and the call, waiting for ever).
    const std::string out = dir / "input";
    // The recorder ends with status 7.
    auto result = runHiddenAndWait({recorder(), out, "--read-input"});
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(fileText(out), "input 0\n");
}

TEST_F(RunHiddenAndWait, AHelperWithAPlainMainOpensPackagesInFoldersOfAnyScript)
{
    // The copier reads its arguments as a helper with a plain main() does:
    // on Windows in the system's 8-bit code page, where the Chinese letters
    // have no place.
    struct Case {
        const char* label;
        std::string folder;
        std::string file;
    };
    const Case cases[] = {
        {"plain ASCII", "Plain", "pkg.bin"},
        {"accented Latin, inside the code page", "Jos\xC3\xA9", "fw.bin"},
        {"folder outside the code page", "\xE5\x9B\xBA\xE4\xBB\xB6", "fw.bin"},
        {"file outside the code page", "Firmware", "\xE5\x8D\x87\xE7\xBA\xA7.bin"},
    };
    if (!keepsShortNames(dir.path()))
        GTEST_SKIP() << "the volume keeps no short names: such a path goes as it is";
    const std::string copier = testsupport::builtProgram(PLAIN_MAIN_COPIER);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string folder = dir / c.folder;
        ASSERT_EQ(platform::makeFolder(folder, nullptr), platform::MakeFolderResult::Created);
        const std::string package = folder + "/" + c.file;
        const std::string contents = std::string("package of ") + c.label;
        ASSERT_TRUE(throughlayer::writeFile(package, contents));
        // The output is not there yet, as the cipher tool's output is not.
        const std::string output = folder + "/tempfile1.tar.gz";
        auto result = runHiddenAndWait({copier, package, output});
        ASSERT_TRUE(result.ran) << result.error;
        EXPECT_EQ(throughlayer::readFile(output), contents);
    }
}

TEST_F(RunHiddenAndWait, AnArgumentThatIsNoAbsolutePathArrivesAsItIsWhateverTheCurrentFolderHolds)
{
    // A password outside the code page, a name, a relative path, an option:
    // none is a path the tool hands over, however a file in the current
    // folder happens to be named. Only the absolute path goes by its short
    // name on Windows, where the volume keeps one, and opens the same file.
    const std::string secret = "\xE5\xAF\x86\xE7\xA0\x81";
    ASSERT_TRUE(throughlayer::writeFile(dir / secret, "in the current folder"));
    ASSERT_EQ(platform::makeFolder(dir / "sub", nullptr), platform::MakeFolderResult::Created);
    ASSERT_TRUE(throughlayer::writeFile(dir / ("sub/" + secret), "in a folder below it"));
    const std::string folderName = dir.path().substr(dir.path().rfind('/') + 1);
    std::vector<std::string> asTheyAre = {secret, "./" + secret, "sub/" + secret, "../" + folderName + "/" + secret,
                                          "-p" + secret};
#ifdef _WIN32
    // With back separators, on the current drive's root, and in the current
    // folder of drive C.
    asTheyAre.insert(asTheyAre.end(), {".\\" + secret, "sub\\" + secret, "\\" + secret, "C:" + secret});
#endif
    const std::string out = dir / "args";
    std::vector<std::string> argv{recorder(), out};
    argv.insert(argv.end(), asTheyAre.begin(), asTheyAre.end());
    argv.push_back(dir / secret);
    {
        throughlayer::InFolder here(dir.path());
        auto result = runHiddenAndWait(argv);
        ASSERT_TRUE(result.ran) << result.error;
    }
    const std::vector<std::string> got = recorded(out);
    ASSERT_EQ(got.size(), asTheyAre.size() + 1);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), asTheyAre);
    EXPECT_EQ(throughlayer::readFile(got.back()), "in the current folder") << got.back();
}

TEST_F(RunHiddenAndWait, RefusesWhatCannotStartAndOverLongLines)
{
    auto missing = runHiddenAndWait({dir / "no-such-program", "x"});
    EXPECT_FALSE(missing.ran);
    EXPECT_EQ(missing.error, ENOENT);  // ERROR_FILE_NOT_FOUND has the same number

    // Never cut short: a line one over the limit does not run at all, one at
    // the limit runs whole.
    const std::string out = dir / "long";
    std::vector<std::string> argv{recorder(), out, ""};
    const std::size_t fixed = quotedCommandLine(argv).size() - 2;  // without the empty argument's quotes
    argv.back() = std::string(platform::kMaxCommandLine - 1 - fixed, 'x');
    ASSERT_EQ(quotedCommandLine(argv).size(), platform::kMaxCommandLine - 1);
    auto atLimit = runHiddenAndWait(argv);
    ASSERT_TRUE(atLimit.ran) << atLimit.error;
    EXPECT_EQ(recorded(out), std::vector<std::string>{argv.back()});

    std::filesystem::remove(out);
    argv.back() += 'x';
    EXPECT_FALSE(runHiddenAndWait(argv).ran);
    EXPECT_FALSE(std::filesystem::exists(out));
}

namespace {

// Runs a program of the build and gives its exit status, or -1 when it did
// not end within the time (it is killed then).
int runProgram(const std::vector<std::string>& argv, int timeoutMs)
{
#ifdef _WIN32
    const std::optional<std::wstring> line = platform::win32::widen(quotedCommandLine(argv));
    std::vector<wchar_t> buffer(line->begin(), line->end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &process))
        return -1;
    DWORD status = static_cast<DWORD>(-1);
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(process.hProcess, &status);
    else
        ::TerminateProcess(process.hProcess, static_cast<UINT>(-1));
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return static_cast<int>(status);
#else
    return testsupport::run(argv, timeoutMs);
#endif
}

// Whether the process with this id ends within the time. A process that has
// ended but is not yet reaped by its parent counts as ended.
bool processEnds(unsigned long id, int timeoutMs)
{
#ifdef _WIN32
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (!process)
        return true;
    const bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
#else
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::string stat = fileText("/proc/" + std::to_string(id) + "/stat");
        const std::size_t close = stat.rfind(") ");
        if (close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X')
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
}

unsigned long idIn(const std::string& file)
{
    std::ifstream in(file);
    unsigned long id = 0;
    in >> id;
    return id;
}

}  // namespace

TEST(EndChildProcesses, NoHelperNorWhatItStartedOutlivesTheProgram)
{
    // The program runs a helper that has started a copy of itself, both
    // waiting, and ends. Ending its helpers first is the tool's own way out;
    // on Windows the job they run in takes them along however the program
    // ends.
    struct Case {
        const char* how;
        bool runs;
    };
    const Case cases[] = {
        {"end", true},
#ifdef _WIN32
        {"crash", true},
#else
        {"crash", false},  // a process group outlives its starter
#endif
    };
    for (const Case& c : cases) {
        if (!c.runs)
            continue;
        SCOPED_TRACE(c.how);
        testsupport::TempFolder dir;
        const std::string helper = testsupport::builtProgram(LINGERING_HELPER);
        const std::string ender = testsupport::builtProgram(HELPER_ENDER);
        ASSERT_EQ(runProgram({ender, c.how, helper, dir / "helper", dir / "copy"}, 60000), 0);
        const unsigned long helperId = idIn(dir / "helper"), copyId = idIn(dir / "copy");
        ASSERT_NE(helperId, 0u);
        ASSERT_NE(copyId, 0u);
        EXPECT_TRUE(processEnds(helperId, 10000)) << "the helper outlived the program";
        EXPECT_TRUE(processEnds(copyId, 10000)) << "what the helper started outlived the program";
        EXPECT_FALSE(std::filesystem::exists(dir / "helper.later")) << "a helper started after the end";
    }
}

#ifdef _WIN32
namespace {

// Stands in for the layer's two system calls where wine cannot show what
// they receive: a UNC share holds no programs under wine. Short names come
// from the case's table; process creation records what it was handed and
// fails as an unreachable server would.
struct SystemStandIn {
    static std::map<std::wstring, std::wstring> shortNames;
    static std::wstring application;
    static std::wstring commandLine;
    static bool created;

    static DWORD WINAPI shortPathName(LPCWSTR longPath, LPWSTR buffer, DWORD size)
    {
        auto found = shortNames.find(longPath);
        if (found == shortNames.end()) {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        const std::wstring& shortPath = found->second;
        if (size <= shortPath.size())
            return static_cast<DWORD>(shortPath.size() + 1);
        std::copy(shortPath.begin(), shortPath.end(), buffer);
        buffer[shortPath.size()] = L'\0';
        return static_cast<DWORD>(shortPath.size());
    }

    static BOOL WINAPI createProcess(LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                     DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
    {
        created = true;
        application = app ? app : L"";
        commandLine = line;
        ::SetLastError(ERROR_BAD_NETPATH);
        return FALSE;
    }
};
std::map<std::wstring, std::wstring> SystemStandIn::shortNames;
std::wstring SystemStandIn::application;
std::wstring SystemStandIn::commandLine;
bool SystemStandIn::created = false;

class StandInForTheSystem {
public:
    StandInForTheSystem() : saved_(platform::win32::processCalls())
    {
        platform::win32::processCalls() = {&SystemStandIn::shortPathName, &SystemStandIn::createProcess};
    }
    ~StandInForTheSystem() { platform::win32::processCalls() = saved_; }

private:
    platform::win32::ProcessCalls saved_;
};

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

TEST(RunHiddenAndWaitOnAShare, AShortNameKeepsTheServerAndShareOfAUncPath)
{
    // A helper folder past 260 characters on a share (a roaming profile's
    // temporary folder), and a package on a share in a folder named outside
    // the code page.
    std::string folder;
    for (int level = 0; level < 5; ++level)
        folder += "\\level-" + std::to_string(level) + "-" + std::string(52, 'x');
    const std::string longProgram = "\\\\fileserver\\tools" + folder + "\\Quillon.exe";
    const std::wstring longProgramPrefixed = L"\\\\?\\UNC\\fileserver\\tools" + wide(folder) + L"\\Quillon.exe";
    const std::string package = "\\\\fileserver\\fw\\\xE5\x9B\xBA\xE4\xBB\xB6\\pkg.bin";
    const std::wstring packagePrefixed = L"\\\\?\\UNC\\fileserver\\fw\\\x56fa\x4ef6\\pkg.bin";
    const std::wstring packageAsItIs = L"\\\\fileserver\\fw\\\x56fa\x4ef6\\pkg.bin";

    struct Case {
        const char* label;
        std::string program;
        std::map<std::wstring, std::wstring> shortNames;
        int error;                    // what the call reports
        std::wstring application;     // handed to process creation
        std::wstring packageArgument; // in the command line it is handed
    };
    const Case cases[] = {
        {"the share keeps short names",
         longProgram,
         {{longProgramPrefixed, L"\\\\?\\UNC\\fileserver\\tools\\LEVEL-~1\\LEVEL-~2\\LEVEL-~3\\LEVEL-~4\\LEVEL-~5\\Quillon.exe"},
          {packagePrefixed, L"\\\\?\\UNC\\fileserver\\fw\\E5D4~1\\pkg.bin"}},
         ERROR_BAD_NETPATH,
         L"\\\\fileserver\\tools\\LEVEL-~1\\LEVEL-~2\\LEVEL-~3\\LEVEL-~4\\LEVEL-~5\\Quillon.exe",
         L"\\\\fileserver\\fw\\E5D4~1\\pkg.bin"},
        // Names come back long: the package goes as it is, and a program
        // past the limit does not start at all.
        {"the share keeps none, the program within the limit",
         "C:\\tools\\Quillon.exe",
         {{packagePrefixed, packagePrefixed}},
         ERROR_BAD_NETPATH,
         L"",
         packageAsItIs},
        {"the share keeps none, the program past the limit",
         longProgram,
         {{longProgramPrefixed, longProgramPrefixed}, {packagePrefixed, packagePrefixed}},
         ERROR_FILENAME_EXCED_RANGE,
         L"",
         L""},
    };
    StandInForTheSystem standIn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SystemStandIn::shortNames = c.shortNames;
        SystemStandIn::created = false;
        auto result = runHiddenAndWait({c.program, "0", package, "out"});
        EXPECT_FALSE(result.ran);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(SystemStandIn::created, c.error != ERROR_FILENAME_EXCED_RANGE);
        if (!SystemStandIn::created)
            continue;
        EXPECT_EQ(SystemStandIn::application, c.application);
        const std::wstring arguments = L" 0 \"" + c.packageArgument + L"\" out";
        EXPECT_NE(SystemStandIn::commandLine.find(arguments), std::wstring::npos)
            << platform::win32::narrow(SystemStandIn::commandLine);
    }
}

TEST(HelperArguments, OnlyAnAbsolutePathIsLookedUpForItsShortName)
{
    // The stand-in gives every path a short name, the forms that are no
    // absolute path included (resolved against the current folder as the
    // layer would), so that any lookup shows in what the helper is handed.
    const std::string secret = "\xE5\xAF\x86\xE7\xA0\x81";
    const std::wstring wideSecret = L"\x5bc6\x7801";
    struct Case {
        std::string arg;
        bool absolute;
    };
    const Case cases[] = {
        {"C:\\fw\\" + secret, true},
        {"c:/fw/" + secret, true},
        {"\\\\fileserver\\fw\\" + secret, true},
        {"//fileserver/fw/" + secret, true},
        {"\\\\?\\C:\\fw\\" + secret, true},
        {"//?/C:/fw/" + secret, true},
        {"\\\\?\\UNC\\fileserver\\fw\\" + secret, true},
        {secret, false},
        {".\\" + secret, false},
        {"..\\" + secret, false},
        {"fw/" + secret, false},
        {"\\" + secret, false},
        {"/fw/" + secret, false},
        {"C:" + secret, false},
        {"C:fw\\" + secret, false},
        {"-oC:\\fw\\" + secret, false},
    };
    StandInForTheSystem standIn;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        const std::optional<std::wstring> longForm = platform::win32::filePath(c.arg);
        ASSERT_TRUE(longForm);
        std::wstring shortForm = *longForm;
        shortForm.replace(shortForm.find(wideSecret), wideSecret.size(), L"E5AF~1");
        SystemStandIn::shortNames = {{*longForm, shortForm}};
        SystemStandIn::created = false;
        auto result = runHiddenAndWait({"C:\\tools\\Quillon.exe", c.arg});
        ASSERT_TRUE(SystemStandIn::created) << result.error;
        const std::string expected =
            c.absolute ? platform::win32::narrow(platform::win32::withoutPrefix(shortForm)) : c.arg;
        EXPECT_EQ(SystemStandIn::commandLine,
                  platform::win32::widen(quotedCommandLine({"C:\\tools\\Quillon.exe", expected})).value());
    }
}
#endif
