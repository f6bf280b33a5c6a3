// Every name a user's profile or package folder may carry goes through the
// layer's folder, file and process calls: plain ASCII, Latin letters with
// accents, letters outside any 8-bit code page, and paths longer than the
// 260 characters of Windows' classic limit. Paths are UTF-8 throughout, as
// the callers hand them over; the tests look at what is on disk only
// through the layer itself, so a name mangled on the way in cannot pass for
// a right one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "test_network.h"
#include "through_layer.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace platform;
using throughlayer::readFile;
using throughlayer::writeFile;

namespace {

struct NameCase {
    const char* label;
    std::string folder;  // below the test's folder; may hold several levels
    std::string file;
    bool outsideCodePage = false;
};

// Five levels of 60 characters: beyond 260 whatever the temporary folder.
std::string longPath()
{
    std::string path;
    for (int level = 0; level < 5; ++level)
        path += (level ? "/" : "") + std::string("level-") + std::to_string(level) + "-" + std::string(52, 'x');
    return path;
}

const std::vector<NameCase>& nameCases()
{
    static const std::vector<NameCase> cases = {
        {"plain ASCII", "Plain User", "sys.config"},
        {"accented Latin", "Jos\xC3\xA9 M\xC3\xBCller", "Stra\xC3\x9F" "e.bin"},
        // Chinese and Greek: no single 8-bit code page holds both.
        {"outside the code page", "\xE5\x9B\xBA\xE4\xBB\xB6 \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1",
         "\xE5\x8D\x87\xE7\xBA\xA7.txt", true},
        {"longer than 260", longPath(), "WF_SOC_" + std::string(40, 'y') + ".bin"},
    };
    return cases;
}

bool folderExists(const std::string& path)
{
    std::vector<FolderEntry> entries;
    return listFolder(path, &entries, nullptr);
}

// The recorder's file: each argument as its length, a line feed, its bytes
// and a line feed.
std::vector<std::string> recordedArguments(const std::string& text)
{
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        std::size_t length = std::stoul(text.substr(at, end - at));
        args.push_back(text.substr(end + 1, length));
        at = end + 1 + length + 1;
    }
    return args;
}

}  // namespace

TEST(Names, EveryNameGoesThroughFoldersFilesAndHelperPrograms)
{
    testsupport::TempFolder temp;
    for (const NameCase& c : nameCases()) {
        SCOPED_TRACE(c.label);
        const std::string base = temp / c.folder;
        const std::string helpers = base + "/Helper_Temp/uvc";
        std::string why;
        ASSERT_TRUE(makePrivateFolder(helpers, &why)) << why;
        EXPECT_TRUE(makePrivateFolder(helpers, &why)) << "made by us, so taken again: " << why;

        // The names arrive on disk as given: the listing gives them back.
        const std::string top = c.folder.substr(0, c.folder.find('/'));
        std::vector<FolderEntry> entries;
        ASSERT_TRUE(listFolder(temp.path(), &entries, nullptr));
        bool listed = false;
        for (const FolderEntry& entry : entries)
            listed = listed || (entry.name == top && entry.isFolder);
        EXPECT_TRUE(listed) << "the folder is listed by its own name";

        int error = 0;
        const std::string out = base + "/pkg_unpacked";
        EXPECT_EQ(makeFolder(out, &error), MakeFolderResult::Created) << error;
        EXPECT_EQ(makeFolder(out, &error), MakeFolderResult::Exists);
        ASSERT_TRUE(writeFile(out + "/" + c.file, "payload"));
        ASSERT_TRUE(listFolder(out, &entries, &error)) << error;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, c.file);
        EXPECT_FALSE(entries[0].isFolder);
        EXPECT_TRUE(renameFile(out + "/" + c.file, out + "/" + c.file + "__temp"));
        EXPECT_EQ(readFile(out + "/" + c.file + "__temp"), "payload");
        EXPECT_TRUE(renameFile(out + "/" + c.file + "__temp", out + "/" + c.file));

        // A helper program in the folder runs, and gets paths in such
        // folders as its arguments intact.
        std::string helper = helpers + "/recorder.exe";
        if (testsupport::underWine() && helper.size() >= 260) {
            // Wine starts no program whose own path passes 260 characters,
            // not even by its short name as Windows does: it turns the short
            // name back into the long one in a buffer of 260 characters. The
            // arguments still are that long.
            std::string inShortFolder = temp / "short";
            ASSERT_EQ(makeFolder(inShortFolder, nullptr), MakeFolderResult::Created);
            helper = inShortFolder + "/recorder.exe";
        }
        ASSERT_TRUE(writeFile(helper, readFile(testsupport::builtProgram(ARGUMENT_RECORDER))));
#ifndef _WIN32
        ::chmod(helper.c_str(), 0700);
#endif
        const std::string record = out + "/arguments";
        const std::vector<std::string> args = {out + "/" + c.file, c.folder, "-o" + out};
        std::vector<std::string> argv{helper, record};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult ran = runHiddenAndWait(argv);
        ASSERT_TRUE(ran.ran) << errorText(ran.error);
        const std::vector<std::string> got = recordedArguments(readFile(record));
        ASSERT_EQ(got.size(), args.size());
        // A path outside the code page goes by its short name on Windows,
        // which opens the same file; everything else arrives as it was given.
        EXPECT_EQ(readFile(got[0]), "payload") << got[0];
        if (!c.outsideCodePage) {
            EXPECT_EQ(got[0], args[0]);
        }
        EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
                  std::vector<std::string>(args.begin() + 1, args.end()))
            << "no path, or none that exists: as given";

        EXPECT_TRUE(removeFile(record));
        EXPECT_FALSE(removeFile(record)) << "already gone";
        EXPECT_TRUE(removeTree(temp / "short"));
        EXPECT_TRUE(removeTree(temp / top));
        EXPECT_FALSE(folderExists(temp / top)) << "nothing is left behind";
    }
}
