#include "platform/folders.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_network.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace platform;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
const int kNoSuchFolder = ERROR_PATH_NOT_FOUND;
#else
const int kNoSuchFolder = ENOENT;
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
    // Links are made where the system lets every user make them; Windows
    // asks for a privilege or developer mode, and wine has no such links.
    static bool linksAvailable()
    {
#ifdef _WIN32
        return false;
#else
        return true;
#endif
    }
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
    if (!linksAvailable())
        GTEST_SKIP() << "symbolic links are checked on Linux and on a Windows machine, not under wine";
    fs::create_directory(dir + "/sub");
    fs::create_directory_symlink(dir, dir + "/link");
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
    if (!linksAvailable())
        GTEST_SKIP() << "symbolic links are checked on Linux and on a Windows machine, not under wine";
    std::string outside = dir + "/outside";
    fs::create_directory(outside);
    touch(outside + "/keep");
    std::string tree = dir + "/tree";
    fs::create_directories(tree + "/deep");
    fs::create_directory_symlink(outside, tree + "/deep/folder-link");
    fs::create_symlink(outside + "/keep", tree + "/file-link");

    EXPECT_TRUE(removeTree(tree));
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(outside + "/keep"));

    // A link given as the tree itself goes, its target stays; a closing
    // separator, which makes the system follow a link, changes nothing.
    for (const char* given : {"", "/", "//"}) {
        SCOPED_TRACE(std::string("closing \"") + given + "\"");
        fs::create_directory_symlink(outside, dir + "/top-link");
        EXPECT_TRUE(removeTree(dir + "/top-link" + given));
        EXPECT_FALSE(exists(dir + "/top-link"));
        EXPECT_TRUE(exists(outside + "/keep"));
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
