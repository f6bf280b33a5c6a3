#include "platform/folders.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "test_network.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <csignal>
#include <dirent.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace platform;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
const int kNoSuchFolder = ERROR_PATH_NOT_FOUND;
// What removeTree and makePrivateFolder report for a path they refuse.
const int kRefused = ERROR_INVALID_PARAMETER;
int lastError() { return static_cast<int>(::GetLastError()); }
void clearError() { ::SetLastError(0); }
#else
const int kNoSuchFolder = ENOENT;
const int kRefused = EINVAL;
int lastError() { return errno; }
void clearError() { errno = 0; }
#endif

using Clock = std::chrono::steady_clock;

bool waitForFile(const std::string& path, std::chrono::seconds within)
{
    const auto end = Clock::now() + within;
    while (!std::filesystem::exists(path)) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The tree swapper (tree_swapper.c), a Linux program in either build: under
// wine it is started like any program, and its arguments are Linux paths.
class Swapper {
public:
    explicit Swapper(const std::vector<std::string>& args)
    {
        const std::string program = testsupport::builtProgram(TREE_SWAPPER);
#ifdef _WIN32
        std::string line = "\"" + program + "\"";
        for (const std::string& arg : args)
            line += " \"" + arg + "\"";
        std::wstring wideLine(line.begin(), line.end());  // ASCII test paths
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (::CreateProcessW(nullptr, wideLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &started)) {
            // Under wine a Linux program comes without handles.
            if (started.hThread)
                ::CloseHandle(started.hThread);
            process_ = started.hProcess;
            started_ = true;
        }
#else
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        started_ = pid_ > 0;
        if (pid_ == 0) {
            std::vector<char*> raw;
            for (std::string& arg : argv)
                raw.push_back(arg.data());
            raw.push_back(nullptr);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
#endif
    }
    ~Swapper() { finish(std::chrono::seconds(0)); }
    bool started() const { return started_; }
    // Waits for the end, within the time; one that overstays is ended.
    void finish(std::chrono::seconds within)
    {
#ifdef _WIN32
        if (!process_)
            return;
        // Under wine the handle of a Linux program cannot be waited on;
        // callers wait for what it writes.
        if (::WaitForSingleObject(process_, static_cast<DWORD>(within.count() * 1000)) == WAIT_TIMEOUT)
            ::TerminateProcess(process_, 1);
        ::CloseHandle(process_);
        process_ = nullptr;
#else
        if (pid_ <= 0)
            return;
        const auto end = Clock::now() + within;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
#endif
    }

private:
    bool started_ = false;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
};

#ifdef _WIN32
std::string linuxPath(const std::string& path);

// Runs the swapper to its end and returns its exit status, -1 when it
// never ended. Under wine a Windows program cannot wait for a Linux one:
// the swapper writes its status down, and that is waited for.
int runSwapper(std::vector<std::string> args)
{
    static int runs = 0;
    const std::string done = (std::filesystem::temp_directory_path() /
                              ("pelorus-swapper-" + std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(runs++) + ".done"))
                                 .string();
    args.insert(args.begin(), {"--done", linuxPath(done)});
    Swapper swapper(args);
    int status = -1;
    if (swapper.started() && waitForFile(done, std::chrono::seconds(60)))
        std::ifstream(done) >> status;
    swapper.finish(std::chrono::seconds(0));
    std::error_code ignored;
    std::filesystem::remove(done, ignored);
    return status;
}

// The Linux path of a path of this program's: what the drive stands for.
std::string linuxPath(const std::string& path)
{
    using UnixName = char*(CDECL*)(LPCWSTR);
    auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName)
        return {};
    std::wstring wide(path.begin(), path.end());  // ASCII test paths
    char* name = unixName(wide.c_str());
    if (!name)
        return {};
    std::string result = name;
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}
#endif

#ifdef _WIN32
// Returns once the wall clock's second has changed, within a second.
void waitForTheNextSecond()
{
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The file id the system gives what path names (under wine its inode).
unsigned long long fileIdOf(const std::string& path)
{
    const std::wstring wide(path.begin(), path.end());  // ASCII test paths
    HANDLE handle = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info);
    ::CloseHandle(handle);
    return known ? (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
}

// A wine drive letter or share standing for a scratch folder, through a
// link in the prefix's dosdevices: whatever a test does to the root of that
// drive stays in the scratch folder.
class MappedScratch {
public:
    // A drive: the first free letter this program gets to map.
    static std::unique_ptr<MappedScratch> drive(const std::string& folder)
    {
        for (char letter = 'm'; letter <= 'y'; ++letter) {
            if (::GetLogicalDrives() & (1u << (letter - 'a')))
                continue;
            auto mapped = std::unique_ptr<MappedScratch>(
                new MappedScratch(folder, std::string(1, letter) + ":", std::string(1, letter) + ":"));
            if (mapped->works())
                return mapped;
        }
        return nullptr;
    }
    // A share "\\host\share" of a host name of this program's own.
    static std::unique_ptr<MappedScratch> share(const std::string& folder)
    {
        const std::string host = "pelorus-" + std::to_string(::GetCurrentProcessId());
        auto mapped = std::unique_ptr<MappedScratch>(
            new MappedScratch(folder, "unc/" + host + "/share", "\\\\" + host + "\\share"));
        return mapped->works() ? std::move(mapped) : nullptr;
    }
    ~MappedScratch()
    {
        if (!mapped_)
            return;
        runSwapper({"unmap", device_, linuxFolder_});
        // Wine names an open file by the drive whose root has the file's
        // device and inode, from a table that each program reads anew at
        // most once a second. Until that second is over, another program
        // of the run may still take a folder for this drive's root: were
        // the scratch folder removed meanwhile, a folder made next could
        // get its inode and be named "\", and no removal would find it
        // where it lies. The scratch folder outlasts that second.
        if (device_.back() == ':')
            waitForTheNextSecond();
    }
    // The drive "m:" or the share "\\host\share", without a closing separator.
    const std::string& root() const { return root_; }

private:
    MappedScratch(const std::string& folder, const std::string& device, const std::string& root)
        : folder_(folder), linuxFolder_(linuxPath(folder)), device_(device), root_(root)
    {
    }
    // Another program of the run may have taken the letter first: the
    // scratch folder's own marker shows whose it is.
    bool works()
    {
        if (linuxFolder_.empty())
            return false;
        const std::string marker = "marker-" + std::to_string(::GetCurrentProcessId());
        std::ofstream(folder_ + "/" + marker) << "x";
        mapped_ = runSwapper({"map", device_, linuxFolder_}) == 0 &&
                  ::GetFileAttributesA((root_ + "\\" + marker).c_str()) != INVALID_FILE_ATTRIBUTES;
        std::filesystem::remove(folder_ + "/" + marker);
        return mapped_;
    }
    std::string folder_, linuxFolder_, device_, root_;
    bool mapped_ = false;
};
#endif

}  // namespace

class Folders : public ::testing::Test {
protected:
    void touch(const std::string& path) { std::ofstream(path) << "x"; }
    bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
    void readOnly(const std::string& path)
    {
        fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    // Links are made where the system lets every user make them: on Linux,
    // and under wine by Linux as well (a Windows program cannot make one
    // there), which the swapper does. Windows asks for a privilege or
    // developer mode.
    bool makeLink(const std::string& target, const std::string& link)
    {
#ifdef _WIN32
        if (!testsupport::underWine())
            return false;
        linuxMade = true;
        // The link's own name is kept as it is: wine's path rules would
        // drop a dot or a space that ends it.
        const std::size_t cut = link.find_last_of('/');
        return runSwapper({"link", linuxPath(target), linuxPath(link.substr(0, cut)) + link.substr(cut)}) == 0;
#else
        return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
    }
#ifdef _WIN32
    // What Linux made goes the Linux way: the file calls of a Windows
    // program would follow a link under wine.
    void TearDown() override
    {
        if (linuxMade)
            runSwapper({"clean", linuxPath(dir)});
    }
#endif
    bool linuxMade = false;
    testsupport::TempFolder temp;
    const std::string dir = temp.path();
};

TEST_F(Folders, MakeFolderTellsCreatedFromExistingFromFailed)
{
    int error = 0;
    EXPECT_EQ(makeFolder(dir + "/one", &error), MakeFolderResult::Created);
    EXPECT_EQ(makeFolder(dir + "/one", &error), MakeFolderResult::Exists);
    EXPECT_EQ(makeFolder(dir + "/missing/two", &error), MakeFolderResult::Failed);
    EXPECT_EQ(error, kNoSuchFolder);
}

TEST_F(Folders, ListingIsSortedAndTellsFilesFromFolders)
{
    for (const char* name : {"b.bin", "WF_SOC_2.bin", "a.sig", "WF_SOC_1.bin.sig", "WF_SOC_1.bin"})
        touch(dir + "/" + name);
    fs::create_directory(dir + "/sub");
    touch(dir + "/read-only");
    readOnly(dir + "/read-only");

    std::vector<FolderEntry> entries;
    ASSERT_TRUE(listFolder(dir, &entries, nullptr));
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.isFolder, entry.name == "sub") << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"WF_SOC_1.bin", "WF_SOC_1.bin.sig", "WF_SOC_2.bin", "a.sig", "b.bin",
                                               "read-only", "sub"}));
    int error = 0;
    EXPECT_FALSE(listFolder(dir + "/missing", &entries, &error));
    EXPECT_EQ(error, kNoSuchFolder);
}

TEST_F(Folders, ListingTellsLinksFromFolders)
{
    fs::create_directory(dir + "/sub");
    if (!makeLink(dir, dir + "/link"))
        GTEST_SKIP() << "no link can be made here: Windows asks for a privilege or developer mode";
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(listFolder(dir, &entries, nullptr));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "link");
    EXPECT_FALSE(entries[0].isFolder);
    EXPECT_TRUE(entries[1].isFolder);
}

TEST_F(Folders, RemoveTreeRemovesReadOnlyEntriesToo)
{
    std::string tree = dir + "/tree";
    fs::create_directories(tree + "/deep/er");
    touch(tree + "/deep/file");
    touch(tree + "/deep/er/locked");
    readOnly(tree + "/deep/er/locked");
    readOnly(tree + "/deep/file");
    readOnly(tree + "/deep/er");  // read-only folders are no obstacle for the owner

    EXPECT_TRUE(removeTree(tree));
    EXPECT_FALSE(exists(tree));

    EXPECT_TRUE(removeTree(dir + "/never-there"));
    touch(dir + "/plain");
    readOnly(dir + "/plain");
    EXPECT_TRUE(removeTree(dir + "/plain"));
    EXPECT_FALSE(exists(dir + "/plain"));
}

TEST_F(Folders, RemoveTreeRemovesLinksButNeverWhatTheyPointTo)
{
    std::string outside = dir + "/outside";
    fs::create_directory(outside);
    touch(outside + "/keep");
    std::string tree = dir + "/tree";
    fs::create_directories(tree + "/deep");
    if (!makeLink(outside, tree + "/deep/folder-link") || !makeLink(outside + "/keep", tree + "/file-link"))
        GTEST_SKIP() << "no link can be made here: Windows asks for a privilege or developer mode";
    // Wine follows a link whatever the call asks, and would delete what it
    // points to in its place: there a link stays, and so does the tree
    // above it, reported as left behind. What it points to stays everywhere.
    const bool linksGo = !testsupport::underWine();

    clearError();
    EXPECT_EQ(removeTree(tree), linksGo);
    if (!linksGo) {
        EXPECT_NE(lastError(), 0) << "what is left behind is reported with a reason";
    }
    EXPECT_EQ(exists(tree), !linksGo);
    EXPECT_EQ(exists(tree + "/file-link"), !linksGo);
    EXPECT_TRUE(exists(outside + "/keep"));

    // A link given as the tree itself goes, its target stays; a closing
    // separator, which makes the system follow a link, changes nothing.
    for (const char* given : {"", "/", "//"}) {
        SCOPED_TRACE(std::string("closing \"") + given + "\"");
        if (!exists(dir + "/top-link")) {
            ASSERT_TRUE(makeLink(outside, dir + "/top-link"));
        }
        clearError();
        EXPECT_EQ(removeTree(dir + "/top-link" + given), linksGo);
        if (!linksGo) {
            EXPECT_NE(lastError(), 0);
        }
        EXPECT_EQ(exists(dir + "/top-link"), !linksGo);
        EXPECT_TRUE(exists(outside + "/keep"));
    }
#ifdef _WIN32
    // Wine names an open file without the dots and spaces that end its
    // name: a link "keep." beside the "keep" it points to shows as that
    // file, which wine would delete. The folder's listing tells them apart.
    ASSERT_TRUE(makeLink(outside + "/keep", outside + "/keep."));
    EXPECT_EQ(removeTree("//?/" + outside + "/keep."), linksGo);
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(listFolder(outside, &entries, nullptr));
    ASSERT_EQ(entries.size(), linksGo ? 1u : 2u);
    EXPECT_EQ(entries.at(0).name, "keep");
#endif
}

// The current folder, put back when the case ends.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::string& path) : saved_(fs::current_path()) { fs::current_path(path, error_); }
    ~CurrentFolder() { fs::current_path(saved_); }
    bool changed() const { return !error_; }

private:
    fs::path saved_;
    std::error_code error_;
};

TEST_F(Folders, DotsInTheLastPlaceAreRefusedAndNoLinkIsFollowed)
{
    // "link/." is the folder the link points to, reached by following the
    // link; "." and ".." name the current folder and the one above. rm
    // refuses them, and so do removing and narrowing, on both platforms.
    fs::create_directories(dir + "/target/sub");
    touch(dir + "/target/keep");
    fs::permissions(dir + "/target", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    const fs::perms targetMode = fs::status(dir + "/target").permissions();
    // Where no link can be made the spellings are still refused.
    if (!makeLink(dir + "/target", dir + "/link"))
        fs::create_directories(dir + "/link/sub");
    // Worked in from below, so that ".." is still the test's own folder.
    fs::create_directories(dir + "/up/here/sub");
    touch(dir + "/up/here/sub/keep");
    touch(dir + "/up/keep");
    CurrentFolder here(dir + "/up/here");
    ASSERT_TRUE(here.changed());

    std::vector<std::string> spellings = {
        "link/.", "link/./", "link//.//", "link/sub/..", "link/sub/../", dir + "/link/.", dir + "/link/sub/..",
        ".",      "./",      "..",        "../",         "sub/..",       "sub/../",       "sub/.",
        dir + "/up/here/sub/..",
    };
#ifdef _WIN32
    // Either separator, and what Windows reads as "." or "..".
    for (const char* more : {"link\\.", "link\\sub\\..\\", ".\\", "..\\", "sub\\..", "...", "sub\\...", "sub\\. "})
        spellings.push_back(more);
#endif
    for (const std::string& path : spellings) {
        SCOPED_TRACE("\"" + path + "\"");
        clearError();
        EXPECT_FALSE(removeTree(path));
        EXPECT_EQ(lastError(), kRefused);
        std::string why;
        clearError();
        EXPECT_FALSE(makePrivateFolder(path, &why));
        EXPECT_EQ(lastError(), kRefused);
        EXPECT_FALSE(why.empty());

        EXPECT_TRUE(exists(dir + "/target/keep"));
        EXPECT_TRUE(exists(dir + "/target/sub"));
        EXPECT_EQ(fs::status(dir + "/target").permissions(), targetMode) << "the link's target was narrowed";
        EXPECT_TRUE(exists(dir + "/link"));
        EXPECT_TRUE(exists(dir + "/up/here/sub/keep"));
        EXPECT_TRUE(exists(dir + "/up/keep"));
    }
    // Dots elsewhere in a path are no reason to refuse it.
    EXPECT_TRUE(removeTree("../here/./sub"));
    EXPECT_FALSE(exists(dir + "/up/here/sub"));
}

#ifndef _WIN32
// In a child: a mount namespace of its own, a scratch tmpfs as its root,
// and every spelling of the root handed to removeTree. Nothing of the
// machine's root is in reach of the child once it has changed its root.
std::string refuseRootsInAScratchRoot(const std::string& scratch)
{
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    constexpr int kCannotIsolate = 3;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        auto fail = [&](const std::string& text) {
            ::write(report[1], text.data(), text.size());
            ::_exit(1);
        };
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=1m") != 0 || ::chdir(scratch.c_str()) != 0 ||
            ::chroot(".") != 0 || ::chdir("/") != 0)
            ::_exit(kCannotIsolate);
        ::mkdir("/sub", 0755);
        std::ofstream("/keep") << "x";
        std::ofstream("/sub/keep") << "x";
        auto rootHolds = [] {
            std::set<std::string> names;
            if (DIR* root = ::opendir("/")) {
                while (dirent* entry = ::readdir(root))
                    names.insert(entry->d_name);
                ::closedir(root);
            }
            return names == std::set<std::string>{".", "..", "keep", "sub"} && ::access("/sub/keep", F_OK) == 0;
        };
        // Only ever in the scratch root.
        if (!rootHolds())
            ::_exit(kCannotIsolate);
        for (const char* path : {"/", "//", "///", "/.", "/..", "/./", "/../", "/sub/..", ".", "./", "..", "sub/.."}) {
            errno = 0;
            if (removeTree(path))
                fail(std::string("removeTree(\"") + path + "\") succeeded");
            if (errno != EINVAL)
                fail(std::string("removeTree(\"") + path + "\") reported " + std::strerror(errno));
            if (!rootHolds())
                fail(std::string("removeTree(\"") + path + "\") removed something");
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string message;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotIsolate)
        return "skip";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return message.empty() ? "the child failed" : message;
    return {};
}
#endif

TEST_F(Folders, NoRootIsEverRemoved)
{
#ifndef _WIN32
    const std::string scratch = dir + "/root";
    fs::create_directory(scratch);
    const std::string failure = refuseRootsInAScratchRoot(scratch);
    if (failure == "skip")
        GTEST_SKIP() << "needs a mount namespace of its own (run in the camera sandbox)";
    EXPECT_EQ(failure, "");
#else
    // The drive and the share stand for a scratch folder, and the current
    // folder is on that drive: the root of "\" and "/" is the scratch too.
    const std::string scratch = dir + "/root";
    fs::create_directories(scratch + "/sub");
    touch(scratch + "/keep");
    touch(scratch + "/sub/keep");
    auto drive = MappedScratch::drive(scratch);
    ASSERT_TRUE(drive) << "no drive letter could be mapped";
    auto share = MappedScratch::share(scratch);
    ASSERT_TRUE(share) << "no share could be mapped";
    const std::string d = drive->root();  // "m:"
    const std::string host = share->root().substr(2, share->root().find('\\', 2) - 2);
    CurrentFolder here(d + "\\sub");
    ASSERT_TRUE(here.changed());
    ASSERT_TRUE(exists("\\keep")) << "the current drive is the scratch drive";

    const std::vector<std::string> roots = {
        d + "\\", d + "/", d, d + "\\\\", d + ".", d + "..", "\\\\?\\" + d + "\\", "\\\\?\\" + d, "//?/" + d + "/",
        "\\", "/", "\\\\", "//", ".", "..", "sub\\..", d + "\\sub\\..",
        share->root(), share->root() + "\\", "//" + host + "/share/", "\\\\?\\UNC\\" + host + "\\share\\",
        "\\\\?\\UNC\\" + host + "\\share", "\\\\?\\UNC\\" + host,
    };
    for (const std::string& path : roots) {
        SCOPED_TRACE("\"" + path + "\"");
        clearError();
        EXPECT_FALSE(removeTree(path));
        EXPECT_EQ(lastError(), kRefused);
        EXPECT_TRUE(exists(scratch + "/keep"));
        EXPECT_TRUE(exists(scratch + "/sub/keep"));
    }
#endif
}

#ifdef _WIN32
TEST_F(Folders, AFolderGivenTheInodeOfAnEndedDrivesFolderIsRemovedWhole)
{
    // The tests stand a wine drive for a scratch folder. Once the drive is
    // ended and that folder removed, a folder made next may get its inode,
    // and must not be taken for the ended drive's root, in this program or
    // any other of the run: its removal would not find it where it lies.
    int reused = 0;
    for (int round = 0; round < 6 && reused < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string scratch = dir + "/scratch-" + std::to_string(round);
        fs::create_directory(scratch);
        const unsigned long long scratchId = fileIdOf(scratch);
        {
            auto drive = MappedScratch::drive(scratch);
            ASSERT_TRUE(drive) << "no drive letter could be mapped";
            // This program reads the drive table anew, with the drive in it.
            waitForTheNextSecond();
            fs::create_directory(dir + "/seen");
            EXPECT_TRUE(removeTree(dir + "/seen"));
        }
        fs::remove(scratch);
        for (int i = 0; i < 20; ++i) {
            const std::string folder = dir + "/made-" + std::to_string(round) + "-" + std::to_string(i);
            fs::create_directory(folder);
            touch(folder + "/file");
            if (fileIdOf(folder) != scratchId)
                continue;
            ++reused;
            clearError();
            EXPECT_TRUE(removeTree(folder)) << errorText(lastError());
            EXPECT_FALSE(exists(folder));
            break;
        }
    }
    if (reused == 0)
        GTEST_SKIP() << "the file system never gave the scratch folder's inode again";
}
#endif

TEST_F(Folders, RemovingATreeNeverReachesThroughAFolderSwappedForALink)
{
    // Another user swaps a folder of the tree, or the tree folder itself,
    // for a link to a folder outside it and back, over and over, while the
    // tree is removed again and again. Under wine the tree lives on a drive
    // that stands for a scratch folder.
    std::string base = dir;
#ifdef _WIN32
    const std::string scratch = dir + "/race";
    fs::create_directory(scratch);
    auto drive = MappedScratch::drive(scratch);
    ASSERT_TRUE(drive) << "no drive letter could be mapped";
    base = drive->root();
    const std::string linuxBase = linuxPath(scratch);
    linuxMade = true;
#else
    const std::string linuxBase = dir;
#endif
    struct Swapped {
        const char* label;
        std::string folder;  // in the tree's own folder
    };
    const std::vector<Swapped> swapped = {{"a folder inside", "tree/a/sub"}, {"the tree itself", "tree"}};
    // Under wine a round takes fifty times as long (every call passes the
    // wine server): there the race runs longer, to meet the swap as often.
    const int racingSeconds = testsupport::underWine() ? 8 : 3;
    for (const Swapped& c : swapped) {
        SCOPED_TRACE(c.label);
        // Each case in a folder of its own: the swapper's files, the
        // folder outside, the trees that earlier rounds left.
        const std::string place = base + "/" + std::to_string(&c - swapped.data());
        const std::string linuxPlace = linuxBase + "/" + std::to_string(&c - swapped.data());
        fs::create_directory(place);

        // Names the tree never uses: wine's own delete of a tree's file
        // by its path must not meet one of these.
        constexpr int kKept = 320;
        fs::create_directory(place + "/outside");
        for (int i = 0; i < kKept; ++i)
            std::ofstream(place + "/outside/keep-" + std::to_string(i)) << "keep " << i;

        Swapper swapper({"swap", linuxPlace + "/swap", linuxPlace + "/" + c.folder, linuxPlace + "/outside",
                         std::to_string(racingSeconds + 30), linuxPlace + "/stop"});
        ASSERT_TRUE(swapper.started());
        ASSERT_TRUE(waitForFile(place + "/swap.ready", std::chrono::seconds(60)));

        int rounds = 0, removed = 0, refusal = 0;
        const auto end = Clock::now() + std::chrono::seconds(racingSeconds);
        while (Clock::now() < end || rounds < 3) {
            // What an earlier round left is moved aside whole; the next tree
            // is made beside it and moved into place.
            std::error_code ignored;
            const std::string left = "/left-" + std::to_string(rounds);
#ifdef _WIN32
            // Wine would follow a link swapped into the tree's place and
            // move the folder outside instead: Linux moves the link itself.
            EXPECT_EQ(runSwapper({"move", linuxPlace + "/tree", linuxPlace + left}), 0);
#else
            if (fs::exists(fs::symlink_status(place + "/tree")))
                fs::rename(place + "/tree", place + left, ignored);
#endif
            const std::string build = place + "/build";
            fs::create_directories(build + "/a/sub/deeper");
            fs::create_directories(build + "/a/other");
            for (int i = 0; i < 20; ++i)
                touch(build + "/a/sub/file-" + std::to_string(i));
            touch(build + "/a/sub/deeper/file");
            touch(build + "/a/other/file");
            readOnly(build + "/a/sub/file-0");
            fs::rename(build, place + "/tree", ignored);
            ASSERT_FALSE(ignored) << ignored.message();
            clearError();
            if (removeTree(place + "/tree")) {
                ++removed;
            } else {
                refusal = lastError();
                EXPECT_NE(refusal, 0) << "a tree left behind is reported with a reason";
            }
            ++rounds;
        }
        touch(place + "/stop");
        EXPECT_TRUE(waitForFile(place + "/swap.done", std::chrono::seconds(60)));
        swapper.finish(std::chrono::seconds(30));
        std::ifstream doneFile(place + "/swap.done");
        long exchanges = 0;
        doneFile >> exchanges;
        EXPECT_GT(exchanges, 0) << "the folder was never swapped";

        int kept = 0;
        for (int i = 0; i < kKept; ++i) {
            std::ifstream keep(place + "/outside/keep-" + std::to_string(i));
            std::string text;
            std::getline(keep, text);
            kept += text == "keep " + std::to_string(i) ? 1 : 0;
        }
        EXPECT_EQ(kept, kKept) << "files outside the tree were removed";
        std::cout << c.label << ": " << rounds << " removals (" << removed << " of them whole) beside " << exchanges
                  << " exchanges" << (refusal ? "; the last left behind: " + errorText(refusal) : "") << "\n";
    }
}

TEST_F(Folders, PrivateFolderIsMadeWithItsParentsAndNeverIsAFile)
{
    std::string helper = dir + "/Helper_Temp/uvc";
    std::string why;
    ASSERT_TRUE(makePrivateFolder(helper, &why)) << why;
    EXPECT_TRUE(fs::is_directory(helper));
    EXPECT_TRUE(makePrivateFolder(helper, &why)) << "an existing one of ours is taken: " << why;

    touch(dir + "/a-file");
    EXPECT_FALSE(makePrivateFolder(dir + "/a-file", &why));
    EXPECT_FALSE(why.empty());
}

#ifndef _WIN32
TEST_F(Folders, PrivateFolderIsOnlyTheUsersOwn)
{
    std::string helper = dir + "/Helper_Temp/uvc";
    std::string why;
    ASSERT_TRUE(makePrivateFolder(helper, &why)) << why;
    struct stat info {};
    ASSERT_EQ(stat(helper.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // An existing folder of ours that others can enter is narrowed.
    std::string loose = dir + "/loose";
    mkdir(loose.c_str(), 0777);
    chmod(loose.c_str(), 0777);
    EXPECT_TRUE(makePrivateFolder(loose, &why)) << why;
    ASSERT_EQ(stat(loose.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // A link planted in its place is refused, and its target left as it was.
    std::string target = dir + "/target";
    mkdir(target.c_str(), 0755);
    ASSERT_EQ(symlink(target.c_str(), (dir + "/planted").c_str()), 0);
    for (const char* given : {"", "/", "//"}) {
        SCOPED_TRACE(std::string("closing \"") + given + "\"");
        why.clear();
        EXPECT_FALSE(makePrivateFolder(dir + "/planted" + given, &why));
        EXPECT_FALSE(why.empty());
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
    }

    // So is a folder that another user made first.
    std::string foreign = dir + "/foreign";
    mkdir(foreign.c_str(), 0777);
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(makePrivateFolder(foreign, &why));
    EXPECT_NE(why.find("another user"), std::string::npos);
}
#endif

#ifdef _WIN32
namespace {

// The owner and the access list of a path, as the system reports them.
struct Security {
    bool read = false;
    bool ownerIsUser = false;
    bool protectedList = false;
    int entries = -1;
    bool onlyEntryIsUserWithEverything = false;
};

std::vector<BYTE> currentUser()
{
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    return user;
}

Security securityOf(const std::string& path)
{
    Security result;
    std::vector<BYTE> user = currentUser();
    PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PSID owner = nullptr;
    PACL acl = nullptr;
    std::wstring wide(path.begin(), path.end());  // ASCII test paths
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS)
        return result;
    result.read = true;
    result.ownerIsUser = owner && ::EqualSid(owner, userSid);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    result.protectedList = (control & SE_DACL_PROTECTED) != 0;
    if (acl) {
        result.entries = acl->AceCount;
        void* ace = nullptr;
        if (acl->AceCount == 1 && ::GetAce(acl, 0, &ace)) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            result.onlyEntryIsUserWithEverything = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                                                   (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
                                                   ::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), userSid);
        }
    }
    ::LocalFree(descriptor);
    return result;
}

}  // namespace

TEST_F(Folders, PrivateFolderGivesAccessToTheUserAlone)
{
    // Made here: owned by the user, one entry for the user, nothing
    // inherited from the temporary folder above.
    std::string helper = dir + "/Helper_Temp/uvc";
    std::string why;
    ASSERT_TRUE(makePrivateFolder(helper, &why)) << why;
    Security made = securityOf(helper);
    ASSERT_TRUE(made.read);
    EXPECT_TRUE(made.ownerIsUser);
    if (testsupport::underWine())
        GTEST_SKIP() << "wine keeps no access list of a file: it reports one made from the Unix mode";
    EXPECT_TRUE(made.protectedList);
    EXPECT_EQ(made.entries, 1);
    EXPECT_TRUE(made.onlyEntryIsUserWithEverything);

    // Found already there with the access it inherited: taken, and narrowed.
    std::string loose = dir + "/loose";
    ASSERT_TRUE(::CreateDirectoryA(loose.c_str(), nullptr));
    EXPECT_TRUE(makePrivateFolder(loose, &why)) << why;
    Security narrowed = securityOf(loose);
    EXPECT_TRUE(narrowed.protectedList);
    EXPECT_EQ(narrowed.entries, 1);
    EXPECT_TRUE(narrowed.onlyEntryIsUserWithEverything);
}

namespace {

// The 8.3 name the system gives the last part of path, or "" where its
// volume keeps none.
std::string shortNameOf(const std::string& path)
{
    const std::wstring wide(path.begin(), path.end());  // ASCII test paths
    wchar_t spelled[MAX_PATH];
    const DWORD length = ::GetShortPathNameW(wide.c_str(), spelled, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return {};
    const std::wstring full(spelled, length);
    const std::wstring last = full.substr(full.find_last_of(L"\\/") + 1);
    const std::string name(last.begin(), last.end());
    return name == path.substr(path.find_last_of("\\/") + 1) ? "" : name;
}

}  // namespace

TEST_F(Folders, RemoveTreeTakesTheShortNameOfAnyPartOfItsPath)
{
    // A caller that has only the 8.3 name of the tree, or of a folder on its
    // way, names the same tree as by the long names, and it goes whole.
    const std::string middle = dir + "/a folder with a long name";
    const std::string tree = middle + "/the tree with a long name";
    struct Spelling {
        const char* label;
        bool shortMiddle;
        bool shortTree;
    };
    const Spelling spellings[] = {
        {"long names", false, false},
        {"the tree by its short name", false, true},
        {"a folder on the way by its short name", true, false},
        {"both by their short names", true, true},
    };
    for (const Spelling& c : spellings) {
        SCOPED_TRACE(c.label);
        fs::create_directories(tree + "/sub");
        touch(tree + "/sub/file");
        touch(tree + "/file");
        touch(middle + "/beside");
        const std::string shortMiddle = shortNameOf(middle);
        const std::string shortTree = shortNameOf(tree);
        if (shortMiddle.empty() || shortTree.empty())
            GTEST_SKIP() << "the volume keeps no short names";
        const std::string spelled = dir + "/" + (c.shortMiddle ? shortMiddle : middle.substr(dir.size() + 1)) + "/" +
                                    (c.shortTree ? shortTree : tree.substr(middle.size() + 1));
        clearError();
        EXPECT_TRUE(removeTree(spelled)) << spelled << ": " << errorText(lastError());
        EXPECT_FALSE(exists(tree));
        EXPECT_TRUE(exists(middle + "/beside"));
    }
}

TEST_F(Folders, RemoveTreeWaitsBrieflyForAFileAnotherProgramHolds)
{
    using Clock = std::chrono::steady_clock;
    // Held the way a virus scanner holds a file it is reading: nobody may
    // delete it until the handle is closed.
    auto hold = [](const std::string& path) {
        return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    std::string tree = dir + "/tree";
    fs::create_directories(tree + "/uvc");
    touch(tree + "/uvc/7za.exe");

    // Let go after a moment: the removal waits for it and succeeds.
    HANDLE held = hold(tree + "/uvc/7za.exe");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread scanner([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::CloseHandle(held);
    });
    auto start = Clock::now();
    EXPECT_TRUE(removeTree(tree));
    scanner.join();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400)) << "the file was held when it began";
    EXPECT_FALSE(exists(tree));

    // Held throughout: the removal gives up after its bounded wait.
    fs::create_directories(tree + "/uvc");
    touch(tree + "/uvc/7za.exe");
    held = hold(tree + "/uvc/7za.exe");
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    start = Clock::now();
    EXPECT_FALSE(removeTree(tree));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::seconds(30));
    ::CloseHandle(held);
    EXPECT_TRUE(removeTree(tree));

    // Five files held throughout: one bound for the whole removal, not one
    // for each file (which would be 10 s).
    fs::create_directories(tree + "/uvc");
    std::vector<HANDLE> holds;
    for (const char* name : {"7za.exe", "Quillon.exe", "Corbel.exe", "a.tar", "b.tar"}) {
        touch(tree + "/uvc/" + name);
        holds.push_back(hold(tree + "/uvc/" + name));
        ASSERT_NE(holds.back(), INVALID_HANDLE_VALUE);
    }
    start = Clock::now();
    EXPECT_FALSE(removeTree(tree));
    waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LT(waited, std::chrono::seconds(7));
    for (HANDLE held : holds)
        ::CloseHandle(held);
    EXPECT_TRUE(removeTree(tree));
    EXPECT_FALSE(exists(tree));
}
#endif
