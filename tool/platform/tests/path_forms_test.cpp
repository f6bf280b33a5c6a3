// Paths in every form the layer's callers may hand over, through every call
// that takes one: closing separators, bytes that are not UTF-8, the names
// Windows keeps for its devices, the prefixed form, and read-only files.
// Where the two systems differ in what they allow, the tests hold what both
// must give alike: a path names one thing, the same in every call.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "test_network.h"
#include "through_layer.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace platform;
using throughlayer::readFile;
using throughlayer::writeFile;
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
const std::vector<std::string> kClosingSeparators = {"/", "//", "\\", "\\/"};
#else
constexpr bool kWindows = false;
const std::vector<std::string> kClosingSeparators = {"/", "//"};
#endif

std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<FolderEntry> entries;
    std::vector<std::string> names;
    if (listFolder(folder, &entries, nullptr))
        for (const FolderEntry& entry : entries)
            names.push_back(entry.name);
    return names;
}

bool opens(const std::string& path, const char* mode)
{
    std::FILE* file = openFile(path, mode);
    if (file)
        std::fclose(file);
    return file != nullptr;
}

void makeReadOnly(const std::string& path)
{
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

}  // namespace

class PathForms : public ::testing::Test {
protected:
    testsupport::TempFolder temp;
    const std::string dir = temp.path();
};

TEST_F(PathForms, AClosingSeparatorNamesTheSameFolderInEveryCall)
{
    for (const std::string& sep : kClosingSeparators) {
        SCOPED_TRACE("closing \"" + sep + "\"");
        const std::string folder = dir + "/new";
        int error = 0;
        EXPECT_EQ(makeFolder(folder + sep, &error), MakeFolderResult::Created) << errorText(error);
        EXPECT_EQ(makeFolder(folder + sep, &error), MakeFolderResult::Exists);
        ASSERT_TRUE(writeFile(folder + "/file", "kept"));
        EXPECT_EQ(namesIn(folder + sep), std::vector<std::string>{"file"});

        // A closing separator asks for a folder, which a file is not.
        EXPECT_FALSE(opens(folder + "/file" + sep, "rb"));
        EXPECT_FALSE(opens(folder + "/file" + sep, "wb"));
        EXPECT_FALSE(removeFile(folder + "/file" + sep));
        EXPECT_FALSE(renameFile(folder + "/file" + sep, folder + "/moved"));
        EXPECT_EQ(readFile(folder + "/file"), "kept");
        EXPECT_FALSE(removeFile(folder + sep)) << "a folder is no file to remove";

        const std::string renamed = dir + "/renamed";
        EXPECT_TRUE(renameFile(folder + sep, renamed + sep));
        EXPECT_EQ(namesIn(renamed), std::vector<std::string>{"file"});

        std::string why;
        EXPECT_TRUE(makePrivateFolder(dir + "/private/uvc" + sep, &why)) << why;
        EXPECT_TRUE(makePrivateFolder(dir + "/private/uvc" + sep, &why)) << why;

        EXPECT_TRUE(removeTree(renamed + sep));
        EXPECT_TRUE(removeTree(dir + "/private" + sep));
        EXPECT_TRUE(namesIn(dir).empty()) << "nothing is left behind";
    }
}

TEST_F(PathForms, TwoNamesThatAreNotUtf8NeverNameOneFile)
{
    // Windows takes names as UTF-16 and refuses these outright; POSIX takes
    // them as the bytes they are, each its own file.
    const std::vector<std::string> names = {
        "a\x80" "b", "a\x81" "b", "truncated \xC3", "overlong \xC0\xAF", "surrogate \xED\xA0\x80",
    };
    ASSERT_TRUE(writeFile(dir + "/plain", "plain"));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        EXPECT_EQ(writeFile(path, "contents of " + name), !kWindows);
        int error = 0;
        const MakeFolderResult made = makeFolder(path + "-folder", &error);
        std::string why;
        const bool privateMade = makePrivateFolder(path + "-private", &why);
        RunResult ran = runHiddenAndWait({testsupport::builtProgram(ARGUMENT_RECORDER), dir + "/arguments", name});
        if (kWindows) {
            EXPECT_EQ(made, MakeFolderResult::Failed);
#ifdef _WIN32
            EXPECT_EQ(error, ERROR_NO_UNICODE_TRANSLATION);
            EXPECT_EQ(ran.error, ERROR_NO_UNICODE_TRANSLATION);
#endif
            EXPECT_FALSE(privateMade);
            EXPECT_FALSE(ran.ran);
            std::vector<FolderEntry> entries;
            EXPECT_FALSE(listFolder(path + "-folder", &entries, &error));
            EXPECT_FALSE(removeFile(path));
            EXPECT_FALSE(removeTree(path));
            EXPECT_FALSE(renameFile(dir + "/plain", path));
            EXPECT_FALSE(renameFile(path, dir + "/plain"));
        } else {
            EXPECT_EQ(made, MakeFolderResult::Created);
            EXPECT_TRUE(privateMade) << why;
            EXPECT_TRUE(ran.ran);
        }
    }
    if (kWindows) {
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"plain"}) << "nothing was created";
        EXPECT_EQ(readFile(dir + "/plain"), "plain");
        return;
    }
    for (const std::string& name : names)
        EXPECT_EQ(readFile(dir + "/" + name), "contents of " + name) << "each name kept its own file";
    EXPECT_EQ(namesIn(dir).size(), 1 + 1 + names.size() * 3);
}

TEST_F(PathForms, NamesThatWindowsKeepsForDevicesReachNoDevice)
{
    // In any folder these names are the device itself to Windows' classic
    // path rules; elsewhere they are ordinary names.
    const bool ordinary = !kWindows;
    for (const char* name : {"aux.txt", "con", "nul", "COM1.log", "prn"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        EXPECT_EQ(opens(path, "wb"), ordinary);
        EXPECT_EQ(opens(path, "rb"), ordinary);
        EXPECT_EQ(removeFile(path), ordinary);
        int error = 0;
        EXPECT_EQ(makeFolder(path, &error), ordinary ? MakeFolderResult::Created : MakeFolderResult::Failed);
        std::vector<FolderEntry> entries;
        EXPECT_EQ(listFolder(path, &entries, &error), ordinary);
        std::string why;
        EXPECT_EQ(makePrivateFolder(path, &why), ordinary);
        EXPECT_EQ(removeTree(path), ordinary);
        EXPECT_TRUE(namesIn(dir).empty());
    }
}

TEST_F(PathForms, AnEmptyPathNamesNothing)
{
    int error = 0;
    std::vector<FolderEntry> entries;
    std::string why;
    EXPECT_EQ(makeFolder("", &error), MakeFolderResult::Failed);
    EXPECT_FALSE(listFolder("", &entries, &error));
    EXPECT_FALSE(opens("", "rb"));
    EXPECT_FALSE(opens("", "wb"));
    EXPECT_FALSE(removeFile(""));
    EXPECT_FALSE(renameFile("", dir + "/x"));
    EXPECT_FALSE(removeTree(""));
    EXPECT_FALSE(makePrivateFolder("", &why));
    EXPECT_TRUE(namesIn(dir).empty());
}

#ifdef _WIN32
TEST_F(PathForms, APrefixedPathIsTakenAsItIsWithEitherSeparator)
{
    // The temporary folder comes as "C:/..."; the prefix is known with
    // forward separators, with back ones, and with both.
    const std::string forward = "//?/" + dir;
    std::string back = dir;
    for (char& c : back)
        if (c == '/')
            c = '\\';
    const std::string cases[] = {forward + "/forward", "\\\\?\\" + back + "\\back", "\\\\?\\" + dir + "/mixed"};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        int error = 0;
        EXPECT_EQ(makeFolder(path, &error), MakeFolderResult::Created) << errorText(error);
        EXPECT_TRUE(writeFile(path + "/file", "x"));
        EXPECT_EQ(namesIn(path + "/"), std::vector<std::string>{"file"});
    }
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"back", "forward", "mixed"}));
    for (const std::string& path : cases)
        EXPECT_TRUE(removeTree(path));
    EXPECT_TRUE(namesIn(dir).empty());
}
#endif

TEST_F(PathForms, ANameEndingInADotOrASpaceNeverReachesAnotherFile)
{
    // Windows' classic path form drops the dots and spaces that end the last
    // name ("foo." is "foo") and the dot that ends a name on the way, yet a
    // listing gives such names back, made by another program through the
    // prefixed form, which changes no name. Windows refuses them in the
    // classic form, so that a call on one never reaches the other file; on
    // POSIX each is a name of its own.
    const std::string names = dir + "/names";
    ASSERT_EQ(makeFolder(names, nullptr), MakeFolderResult::Created);
    // The path that reaches the name itself on both systems.
    auto literal = [&](const std::string& name) { return (kWindows ? "//?/" : "") + names + "/" + name; };

    // The classic form makes "foo" of the first three, "bar" of the next
    // three and "baz" of the next two.
    struct Odd {
        std::string name;
        bool isFolder;
        bool refusedOnTheWay = true;  // as a folder in the middle of a path
    };
    const std::vector<Odd> odd = {
        {"foo.", false}, {"foo..", false}, {"foo. .", false},
        {"bar ", false}, {"bar. ", false}, {"bar  ", false},
        {"baz.", true},
        // The system keeps a space that ends a folder's name on the way.
        {"baz ", true, false},
        // "names\..." is "names" itself there, and "names\...\kept" the
        // "kept" beside it.
        {"...", true},
    };
    ASSERT_TRUE(writeFile(names + "/foo", "foo"));
    ASSERT_TRUE(writeFile(names + "/bar", "bar"));
    ASSERT_EQ(makeFolder(names + "/baz", nullptr), MakeFolderResult::Created);
    ASSERT_TRUE(writeFile(names + "/baz/kept", "baz"));
    ASSERT_TRUE(writeFile(dir + "/kept", "beside"));
    std::vector<std::string> listed = {"bar", "baz", "foo"};
    for (const Odd& c : odd) {
        if (c.isFolder) {
            ASSERT_EQ(makeFolder(literal(c.name), nullptr), MakeFolderResult::Created) << c.name;
            ASSERT_TRUE(writeFile(literal(c.name) + "/kept", "own " + c.name)) << c.name;
        } else {
            ASSERT_TRUE(writeFile(literal(c.name), "own " + c.name)) << c.name;
        }
        listed.push_back(c.name);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(namesIn(names), listed) << "the listing gives every name back as it is";

    for (const Odd& c : odd) {
        SCOPED_TRACE("\"" + c.name + "\"");
        const std::string path = names + "/" + c.name;
        const std::string own = "own " + c.name;
        int error = 0;
        std::vector<FolderEntry> entries;
        std::string why;
        if (!c.isFolder) {
            EXPECT_EQ(readFile(path), kWindows ? "" : own);
            EXPECT_EQ(writeFile(path, own), !kWindows);
            EXPECT_EQ(renameFile(path, names + "/moved"), !kWindows);
            EXPECT_EQ(renameFile(names + "/moved", path), !kWindows) << "moved back";
            ASSERT_TRUE(writeFile(dir + "/source", "source"));
            EXPECT_EQ(renameFile(dir + "/source", path), !kWindows) << "replacing it";
            if (!kWindows) {
                EXPECT_EQ(readFile(path), "source");
                ASSERT_TRUE(writeFile(path, own));
            }
            EXPECT_TRUE(!kWindows || removeFile(dir + "/source"));
            EXPECT_EQ(removeFile(path), !kWindows);
#ifdef _WIN32
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
#endif
            // On POSIX the name is free again now.
            EXPECT_EQ(makeFolder(path, &error), kWindows ? MakeFolderResult::Failed : MakeFolderResult::Created);
            EXPECT_EQ(removeTree(path), !kWindows);
        } else {
            EXPECT_EQ(readFile(path + "/kept"), kWindows && c.refusedOnTheWay ? "" : own);
            EXPECT_EQ(writeFile(path + "/kept", own), !kWindows || !c.refusedOnTheWay);
            EXPECT_EQ(makeFolder(path, &error), kWindows ? MakeFolderResult::Failed : MakeFolderResult::Exists);
#ifdef _WIN32
            EXPECT_EQ(error, ERROR_INVALID_NAME);
#endif
            EXPECT_EQ(listFolder(path, &entries, &error), !kWindows);
            EXPECT_EQ(listFolder(path + "/", &entries, &error), !kWindows) << "a closing separator changes nothing";
            EXPECT_EQ(makePrivateFolder(path, &why), !kWindows) << why;
            EXPECT_EQ(removeFile(path + "/kept"), !kWindows || !c.refusedOnTheWay);
            EXPECT_EQ(removeTree(path), !kWindows);
        }
        // The other file is untouched, whatever was asked of this name.
        EXPECT_EQ(readFile(names + "/foo"), "foo");
        EXPECT_EQ(readFile(names + "/bar"), "bar");
        EXPECT_EQ(readFile(names + "/baz/kept"), "baz");
        EXPECT_EQ(readFile(dir + "/kept"), "beside");
        if (kWindows && !c.isFolder) {
            EXPECT_EQ(readFile(literal(c.name)), own) << "and so is the name itself";
        }
    }
    if (kWindows) {
        EXPECT_EQ(namesIn(names), listed);
        // Spelled literally, such a name is its own, for the tree removal
        // too: it goes, and the other file stays.
        EXPECT_TRUE(removeTree(literal("foo.")));
        EXPECT_TRUE(removeTree(literal("baz.")));
        listed.erase(std::find(listed.begin(), listed.end(), "foo."));
        listed.erase(std::find(listed.begin(), listed.end(), "baz."));
        EXPECT_EQ(namesIn(names), listed);
        EXPECT_EQ(readFile(names + "/foo"), "foo");
        EXPECT_EQ(readFile(names + "/baz/kept"), "baz");
    } else {
        EXPECT_EQ(namesIn(names), (std::vector<std::string>{"bar", "baz", "foo"}));
    }

    // "." and ".." are no names that end in a dot: they are steps, taken
    // in the middle of a path, relative or not.
    EXPECT_EQ(readFile(names + "/baz/../foo"), "foo");
    EXPECT_EQ(readFile(names + "/./foo"), "foo");
    {
        throughlayer::InFolder inNames(names);
        std::vector<std::string> relative = {"foo", "./foo", "baz/../foo", "../names/foo"};
        if (kWindows)
            relative.insert(relative.end(), {".\\foo", "baz\\..\\foo", "..\\names\\foo"});
        for (const std::string& path : relative)
            EXPECT_EQ(readFile(path), "foo") << path;
    }

    // The tree goes whole, the odd names with it.
    EXPECT_TRUE(removeTree(names));
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"kept"});
}

TEST_F(PathForms, ReadOnlyFilesAreRemovedAndReplacedAsOnPosix)
{
    ASSERT_TRUE(writeFile(dir + "/removed", "r"));
    makeReadOnly(dir + "/removed");
    EXPECT_TRUE(removeFile(dir + "/removed"));

    // The unpacker's rename of its temporary file over the decrypted one.
    ASSERT_TRUE(writeFile(dir + "/tempfile1.tar.gz", "old"));
    makeReadOnly(dir + "/tempfile1.tar.gz");
    ASSERT_TRUE(writeFile(dir + "/tempfile1.tar.gz__temp", "new"));
    EXPECT_TRUE(renameFile(dir + "/tempfile1.tar.gz__temp", dir + "/tempfile1.tar.gz"));
    EXPECT_EQ(readFile(dir + "/tempfile1.tar.gz"), "new");

    // A read-only file moves under a new name, read-only still.
    makeReadOnly(dir + "/tempfile1.tar.gz");
    EXPECT_TRUE(renameFile(dir + "/tempfile1.tar.gz", dir + "/moved"));
    EXPECT_EQ(readFile(dir + "/moved"), "new");
    EXPECT_EQ(fs::status(dir + "/moved").permissions() & fs::perms::owner_write, fs::perms::none)
        << "still read-only";
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"moved"});
}
