#include "platform/folders.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_network.h"

using namespace platform;

class Folders : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/folders-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { testsupport::run({"rm", "-rf", dir}); }
    void touch(const std::string& path) { std::ofstream(path) << "x"; }
    bool exists(const std::string& path)
    {
        struct stat info {};
        return lstat(path.c_str(), &info) == 0;
    }
    std::string dir;
};

TEST_F(Folders, MakeFolderTellsCreatedFromExistingFromFailed)
{
    int error = 0;
    EXPECT_EQ(makeFolder(dir + "/one", &error), MakeFolderResult::Created);
    EXPECT_EQ(makeFolder(dir + "/one", &error), MakeFolderResult::Exists);
    EXPECT_EQ(makeFolder(dir + "/missing/two", &error), MakeFolderResult::Failed);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(Folders, ListingIsSortedAndTellsFoldersFromLinks)
{
    for (const char* name : {"b.bin", "WF_SOC_2.bin", "a.sig", "WF_SOC_1.bin.sig", "WF_SOC_1.bin"})
        touch(dir + "/" + name);
    mkdir((dir + "/sub").c_str(), 0755);
    ASSERT_EQ(symlink(dir.c_str(), (dir + "/link").c_str()), 0);

    std::vector<FolderEntry> entries;
    ASSERT_TRUE(listFolder(dir, &entries, nullptr));
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.isFolder, entry.name == "sub") << entry.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"WF_SOC_1.bin", "WF_SOC_1.bin.sig", "WF_SOC_2.bin", "a.sig",
                                               "b.bin", "link", "sub"}));
    int error = 0;
    EXPECT_FALSE(listFolder(dir + "/missing", &entries, &error));
    EXPECT_EQ(error, ENOENT);
}

TEST_F(Folders, RemoveTreeRemovesLinksButNeverWhatTheyPointTo)
{
    std::string outside = dir + "/outside";
    mkdir(outside.c_str(), 0755);
    touch(outside + "/keep");
    std::string tree = dir + "/tree";
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/deep").c_str(), 0755);
    mkdir((tree + "/deep/er").c_str(), 0555);  // read-only folders are no obstacle for the owner
    touch(tree + "/deep/file");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/deep/folder-link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/file-link").c_str()), 0);

    EXPECT_TRUE(removeTree(tree));
    EXPECT_FALSE(exists(tree));
    EXPECT_TRUE(exists(outside + "/keep"));

    // A link given as the tree itself goes, its target stays.
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/top-link").c_str()), 0);
    EXPECT_TRUE(removeTree(dir + "/top-link"));
    EXPECT_FALSE(exists(dir + "/top-link"));
    EXPECT_TRUE(exists(outside + "/keep"));

    EXPECT_TRUE(removeTree(dir + "/never-there"));
    touch(dir + "/plain");
    EXPECT_TRUE(removeTree(dir + "/plain"));
    EXPECT_FALSE(exists(dir + "/plain"));
}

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
    EXPECT_FALSE(makePrivateFolder(dir + "/planted", &why));
    EXPECT_FALSE(why.empty());
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // So is a folder that another user made first.
    std::string foreign = dir + "/foreign";
    mkdir(foreign.c_str(), 0777);
    ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(makePrivateFolder(foreign, &why));
    EXPECT_NE(why.find("another user"), std::string::npos);
}
