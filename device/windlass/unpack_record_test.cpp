// The clean-up of what unpacks left under "/var/", on real archives walked by
// the real unpacker, in the camera sandbox ("/var" and "/tmp" are a private
// tmpfs).

#include "unpack_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "camera_files.h"
#include "log_watch.h"
#include "package_builder.h"
#include "zlib_uncompress.h"

using camera_testing::TarEntry;
using camera_testing::exists;
using camera_testing::make_tar;
using camera_testing::read_file;
using camera_testing::write_file;
using windlass_testing::SmallVar;

namespace {

// Kept under "/tmp", outside the "/var/" the clean-up works on, and rewritten by every call to
// unpack() below.
const char kArchive[] = "/tmp/package.tar";

TarEntry file(const std::string& name, const std::string& data)
{
    TarEntry entry;
    entry.name = name;
    entry.data = data;
    return entry;
}

// Writes the entries as a tar and walks it with the real unpacker, returning the paths it reports.
// A non-zero result only fails the check, so the calling case still runs its own checks.
std::vector<std::string> unpack(const std::vector<TarEntry>& entries)
{
    write_file(kArchive, make_tar(entries));
    std::vector<std::string> list;
    EXPECT_EQ(tar_uncompress(kArchive, list), 0);
    return list;
}

// lstat looks at the path itself, not at its target, so a link left behind counts as present even
// when what it points at is gone.
bool is_link(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

TEST(UnpackCleanUp, RemovesWhatTheUnpackCreatedAndNothingElse)
{
    struct Case {
        const char* what;
        std::function<void()> before;  // what stood in "/var/" before the unpack
        std::function<void()> after;   // what changed between the unpack and the clean-up
        std::vector<std::string> gone;
        std::vector<std::string> kept;
    };
    // The unpack always creates the folders "/var/check_chip.sh" (a folder here, for the file x),
    // "/var/app" and "/var/app/bin", unless a case made one first. In the last case "/var/app/bin"
    // becomes a link to "/tmp/outside" after the unpack, and its real folder with the unpacked x
    // moves to "/var/moved-away". The recorded path "/var/app/bin/x" then names "/tmp/outside/x",
    // which must survive. The recorded folder, now a link, stays as well.
    const std::vector<Case> cases = {
        {"files and the folders made for them, deepest first", [] {}, [] {},
         {"/var/check_chip.sh/x", "/var/check_chip.sh", "/var/app/bin/x", "/var/app/bin", "/var/app"}, {}},
        {"a folder that was there before stays, its new files go",
         [] { ::mkdir("/var/app", 0755); }, [] {},
         {"/var/app/bin/x", "/var/app/bin", "/var/check_chip.sh"}, {"/var/app"}},
        {"a folder that holds what someone else put there stays",
         [] {}, [] { write_file("/var/app/bin/other", "not unpacked"); },
         {"/var/app/bin/x", "/var/check_chip.sh"}, {"/var/app/bin/other", "/var/app/bin", "/var/app"}},
        {"a link put in place of a folder goes no further than itself",
         [] {},
         [] {
             ::mkdir("/tmp/outside", 0755);
             // Same name as the unpacked file, so a removal that followed the link would delete
             // this one.
             write_file("/tmp/outside/x", "firmware elsewhere");
             ::rename("/var/app/bin", "/var/moved-away");
             ::symlink("/tmp/outside", "/var/app/bin");
         },
         {"/var/check_chip.sh"}, {"/tmp/outside/x", "/var/app/bin", "/var/app", "/var/moved-away/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        // A byte offset into the record: what the unpack below notes lands after it.
        const std::uint64_t mark = unpack_mark();
        unpack({file("check_chip.sh/x", "planted"), file("app/bin/x", "new")});
        c.after();
        // Runs after c.after(), so the clean-up meets "/var/" as the case changed it, not as the
        // unpack left it.
        remove_unpacked_since(mark);
        // A path only counts as gone when neither it nor a link by its name is left.
        for (const auto& path : c.gone)
            EXPECT_FALSE(exists(path) || is_link(path)) << path;
        for (const auto& path : c.kept)
            EXPECT_TRUE(exists(path) || is_link(path)) << path;
        // The clean-up cuts the record back to the mark, so its entries cannot be removed a second
        // time.
        EXPECT_EQ(unpack_mark(), mark);
        // Every case starts from an empty "/var".
        for (const char* left : {"/var/app", "/var/moved-away", "/var/check_chip.sh"})
            std::filesystem::remove_all(left);
    }
    // Checked once more after every case, since the link case is not the last one that could reach
    // it.
    EXPECT_EQ(read_file("/tmp/outside/x"), "firmware elsewhere");
}

TEST(UnpackCleanUp, OnlyWhatCameAfterTheMarkAndNeverThePackageKept)
{
    const std::uint64_t first = unpack_mark();
    unpack({file("a/one", "1")});
    const std::uint64_t second = unpack_mark();
    unpack({file("a/two", "2"), file("b/package.bin", "the next package")});

    // The kept path is spelled with ".." and an empty component, yet it still matches
    // "/var/b/package.bin". So "/var/a/two" goes, but the package stays, and so does its folder
    // "b", which is not empty.
    remove_unpacked_since(second, "/var/b/../b//package.bin");
    EXPECT_TRUE(exists("/var/a/one"));
    EXPECT_FALSE(exists("/var/a/two"));
    EXPECT_EQ(read_file("/var/b/package.bin"), "the next package");

    // The entries after `second` were forgotten at the call above. This call removes only "a/one"
    // and its folder "a". The entry for folder "b" is gone too, so "b" is never tried again.
    remove_unpacked_since(first);
    EXPECT_FALSE(exists("/var/a"));
    // "b" was forgotten with its file, which was kept: it stays.
    EXPECT_TRUE(exists("/var/b/package.bin"));
}

TEST(UnpackCleanUp, SingleRemovalsStayBelowVarAndNeverFollowALink)
{
    ::mkdir("/tmp/outside", 0755);
    write_file("/tmp/outside/x", "elsewhere");
    // The link has the name that "/var/link/x" goes through: a removal that followed it would
    // delete "/tmp/outside/x".
    ASSERT_EQ(::symlink("/tmp/outside", "/var/link"), 0);
    write_file("/var/plain", "mine");
    ::mkdir("/var/b", 0755);
    // "/varab/c" begins with the text "/var" but lies outside it. This file, inside "/var/", must
    // stay after the refusal.
    write_file("/var/b/c", "not /varab/c");
    // Each path is refused: through a link, climbing out with "..", outside "/var/" altogether,
    // with a "." component, with an empty component, and with only a "/var" prefix. "/var/./plain"
    // and "/var//plain" name a file that exists and is still refused, so spelling alone decides.
    for (const char* path :
         {"/var/link/x", "/var/../tmp/outside/x", "/tmp/outside/x", "/var/./plain", "/var//plain", "/varab/c"})
        EXPECT_FALSE(remove_file_below_var(path)) << path;
    EXPECT_EQ(read_file("/tmp/outside/x"), "elsewhere");
    EXPECT_EQ(read_file("/var/b/c"), "not /varab/c");
    // Once it is written plainly, the same file goes.
    EXPECT_TRUE(remove_file_below_var("/var/plain"));
    EXPECT_FALSE(exists("/var/plain"));
}

TEST(UnpackCleanUp, ALinkInPlaceOfAnUnpackedFileGoesEvenWhenItLeadsToTheKeptPackage)
{
    write_file("/var/package.bin", "the next package");
    const std::uint64_t mark = unpack_mark();
    unpack({file("a/x", "unpacked")});
    ASSERT_EQ(::unlink("/var/a/x"), 0);
    // The unpacked file is swapped for a link to the package that is to be kept.
    ASSERT_EQ(::symlink("/var/package.bin", "/var/a/x"), 0);
    // `keep` names the link's target, but the recorded entry names the link. The link is removed
    // as itself, and the package it points at stays.
    remove_unpacked_since(mark, "/var/package.bin");
    EXPECT_FALSE(exists("/var/a/x"));
    EXPECT_FALSE(exists("/var/a"));
    EXPECT_EQ(read_file("/var/package.bin"), "the next package");
}

namespace {

const std::string kRecord = std::string("/var/") + kUnpackRecordName;

// What the record on disk holds after `mark`.
std::string record_since(std::uint64_t mark) { return read_file(kRecord).substr(static_cast<std::size_t>(mark)); }

}  // namespace

TEST(UnpackRecord, NamesOnDiskWhatTheUnpackCreatedUntilTheCleanUp)
{
    // A daemon that ends before the clean-up leaves this for the next one.
    ::mkdir("/var/app", 0755);
    const std::uint64_t mark = unpack_mark();
    unpack({file("app/bin/x", "new"), file("top", "1")});
    // Forty bytes in all. "d/var/app/bin" + NUL is 14, "f/var/app/bin/x" + NUL is 16, "f/var/top"
    // + NUL is 10. "/var/app" existed before the unpack, so it has no entry. The folder's entry
    // comes before the entry of its file.
    EXPECT_EQ(record_since(mark), std::string("d/var/app/bin\0f/var/app/bin/x\0f/var/top\0", 40));
    // The mark is the record's length in bytes, so it moves on by exactly the 40 written.
    EXPECT_EQ(unpack_mark(), mark + 40);
    remove_unpacked_since(mark);
    // The record is cut back to its size at the mark, not emptied: entries from before the mark
    // would survive.
    EXPECT_EQ(read_file(kRecord).size(), mark);
    EXPECT_TRUE(exists("/var/app"));
}

TEST(UnpackRecord, NoEntryWritesReplacesOrNamesIt)
{
    const std::uint64_t mark = unpack_mark();
    const std::string before = read_file(kRecord);
    std::vector<TarEntry> entries;
    // Both names directly under "/var/" are tried in four spellings: plain, with "./", with ".//",
    // and as a folder holding "x".
    for (const std::string& record : {std::string(kUnpackRecordName), std::string(kSetAsideRecordName)})
        for (const std::string& name : {record, "./" + record, ".//" + record, record + "/x"})
            entries.push_back(file(name, std::string("f/var/kept\0", 11)));
    write_file("/var/kept", "not unpacked");
    // The unpacker still returns 0 but reports none of these entries.
    EXPECT_TRUE(unpack(entries).empty());
    EXPECT_EQ(read_file(kRecord), before);
    EXPECT_FALSE(exists(std::string("/var/") + kSetAsideRecordName));
    struct stat st {};
    // The record is still a regular file, not a link or a folder planted by a package.
    ASSERT_EQ(::lstat(kRecord.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    remove_unpacked_since(mark);
    EXPECT_EQ(read_file("/var/kept"), "not unpacked");
}

namespace {

const char kFiller[] = "/var/filler";

// Fills "/var" to its last page.
void fill_var()
{
    const std::string chunk(4096, 'f');
    FILE* filler = std::fopen(kFiller, "wb");
    ASSERT_NE(filler, nullptr);
    // Unbuffered, so every fwrite reaches the file at once. The loop then ends at the first short
    // write, when "/var" is full.
    std::setvbuf(filler, nullptr, _IONBF, 0);
    while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size()) {
    }
    std::fclose(filler);
}

// Empty files whose record entries ("f/var/" + name + NUL) take `bytes`.
std::vector<TarEntry> files_recorded_in(std::size_t bytes)
{
    // Entry bytes beyond the name: one type letter, five for "/var/", one NUL.
    constexpr std::size_t kOverhead = 7;  // 'f', "/var/", NUL
    std::vector<TarEntry> entries;
    // Stops when fewer than 8 bytes are left, because no entry with a name fits in 7. An input of
    // 0 returns no entries.
    while (bytes >= kOverhead + 1) {
        // Takes a 90-byte name (a 97-byte entry) only while at least 105 bytes remain, so the rest
        // still holds a name. For example, 200 bytes gives a 90-byte name (97 bytes used), then a
        // 96-byte name for the last 103.
        const std::size_t name_length = bytes >= 97 + kOverhead + 1 ? 90 : bytes - kOverhead;
        // The index makes each name unique, and resize pads it with 'n' to the length chosen.
        std::string name = std::to_string(entries.size()) + "-";
        name.resize(name_length, 'n');
        entries.push_back(file(name, ""));
        bytes -= name_length + kOverhead;
    }
    return entries;
}

}  // namespace

TEST(UnpackRecord, AnEntryThatCannotBeWrittenStopsTheUnpackAndTheRecordStaysInUse)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Its folder's entry takes more than the 10 bytes left of the page in the
    // second case, and any byte of a new page in the first.
    const std::vector<TarEntry> planted = {file("a-folder-past-the-page/x", "planted"), file("y", "y")};
    struct Case {
        const char* what;
        std::size_t recorded_before;  // bytes of entries in the record
    };
    // An empty record has no page, so even its first byte needs one. With page - 10 recorded, the
    // 29-byte folder entry overflows into a new page, which a full "/var" cannot give.
    const std::vector<Case> cases = {
        {"an empty record gets no page", 0},
        {"an entry that runs into a page that cannot be had", page - 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Offset 0 removes everything noted before, so each case starts from an empty record.
        remove_unpacked_since(0);
        ASSERT_EQ(read_file(kRecord), "");
        const std::vector<TarEntry> before = files_recorded_in(c.recorded_before);
        unpack(before);
        const std::string record = read_file(kRecord);
        ASSERT_EQ(record.size(), c.recorded_before);

        {
            const SmallVar small(1024 * 1024);
            ASSERT_TRUE(small.made());
            // From here, writing anything new to "/var" fails for lack of space.
            fill_var();
            const windlass_testing::LogWatch log;
            write_file(kArchive, make_tar(planted));
            std::vector<std::string> list;
            // The walk stops before creating anything whose entry failed. "y" comes after the
            // folder in the archive, so it is never reached either.
            EXPECT_EQ(tar_uncompress(kArchive, list), kWalkUnrecorded);
            EXPECT_TRUE(list.empty());
            EXPECT_FALSE(exists("/var/a-folder-past-the-page"));
            EXPECT_FALSE(exists("/var/y"));
            // Not a byte of the failed entry stays.
            EXPECT_EQ(read_file(kRecord), record);
            EXPECT_TRUE(log.contains("cannot write /var/upgrade.unpacked: No space left on device")) << log.text();

            // Once there is room again, the next unpack is recorded as ever.
            ASSERT_EQ(::unlink(kFiller), 0);
            EXPECT_EQ(unpack(planted), (std::vector<std::string>{"/var/a-folder-past-the-page/x", "/var/y"}));
            EXPECT_EQ(read_file(kRecord),
                      record + std::string("d/var/a-folder-past-the-page\0f/var/a-folder-past-the-page/x\0f/var/y\0",
                                           68));
        }
        // Also removes the filler-sized files from the record's earlier entries.
        remove_unpacked_since(0);
        EXPECT_FALSE(exists("/var/a-folder-past-the-page"));
        EXPECT_FALSE(exists("/var/y"));
        for (const auto& entry : before)
            EXPECT_FALSE(exists("/var/" + entry.name)) << entry.name;
    }
}
