/*
 * Drives tar_uncompress and gz_uncompress with archives and gzip streams built in memory by the
 * package_builder helpers, then checks what landed under "/var/", what was listed and what
 * LogWatch saw logged. Tar tests go through unpack, which writes each archive to one fixed path
 * and expects the walk to return 0. The cases cover where the walk stops, entries it must skip,
 * names and links that must not lead out of "/var/", permissions and gzip failures, ending with a
 * seeded run of mutated headers.
 */
#include "zlib_uncompress.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_watch.h"
#include "package_builder.h"

using camera_testing::TarEntry;
using camera_testing::gzip;
using camera_testing::make_tar;
using camera_testing::exists;
using camera_testing::read_file;
using camera_testing::write_file;
using windlass_testing::LogWatch;

// These run in the camera sandbox: "/var" and "/tmp" are a private tmpfs.
namespace {

const char kArchive[] = "/tmp/package.tar";

TarEntry file(const std::string& name, const std::string& data, unsigned mode = 0644)
{
    TarEntry entry;
    entry.name = name;
    entry.data = data;
    entry.mode = mode;
    return entry;
}

// An entry of any type flag with no data, for folders, links and other kinds the walk must not
// write.
TarEntry special(const std::string& name, char type, const std::string& linkname = "")
{
    TarEntry entry;
    entry.name = name;
    entry.type = type;
    entry.linkname = linkname;
    return entry;
}

std::vector<std::string> unpack(const std::string& archive)
{
    write_file(kArchive, archive);
    std::vector<std::string> list;
    EXPECT_EQ(tar_uncompress(kArchive, list), 0);
    return list;
}

// The mask 07777 keeps the setuid, setgid and sticky bits so a test can see they were dropped; a
// failed stat leaves st zeroed and gives 0.
unsigned permissions(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(TarWalk, UnpacksRegularFilesInArchiveOrder)
{
    LogWatch log;
    const std::string big = camera_testing::noise(5000, 2);
    // The "mcu/" folder entry itself is skipped; the folder is made by the walk when it opens
    // "mcu/VL.bin".
    const auto list = unpack(make_tar({
        special("mcu/", '5'),
        file("mcu/VL.bin", big, 0755),
        file("mcu/VL.bin.sig", "sig"),
        file("config/setting/sys.config", "{\"version\":\"V1.2.345\"}"),
        file("empty", ""),
    }));
    EXPECT_EQ(list, (std::vector<std::string>{"/var/mcu/VL.bin", "/var/mcu/VL.bin.sig",
                                              "/var/config/setting/sys.config", "/var/empty"}));
    EXPECT_EQ(read_file("/var/mcu/VL.bin"), big);
    EXPECT_EQ(read_file("/var/config/setting/sys.config"), "{\"version\":\"V1.2.345\"}");
    EXPECT_TRUE(exists("/var/empty"));
    EXPECT_EQ(permissions("/var/mcu/VL.bin") & 0700, 0700u);
    const std::string text = log.text();
    // The mode is logged in decimal: octal 0755 is 7*64 + 5*8 + 5 = 493. "magic wrong " comes from
    // the zero block that make_tar appends by default, whose magic field is empty.
    EXPECT_NE(text.find("mode: 493 file_size: 5000 file name mcu/VL.bin"), std::string::npos) << text;
    EXPECT_NE(text.find("magic wrong "), std::string::npos);
}

TEST(TarWalk, EndsOfTheWalk)
{
    struct Case {
        const char* what;
        std::string archive;
        std::vector<std::string> list;
        std::string logged;
    };
    // The cut keeps a's header and padded data (1024 bytes), b's header (512) and 1000 of b's 3000
    // bytes; b's next header would lie at 1536 + 6*512 = 4608, past the end, so the header read
    // fails and "tar end!" is logged.
    std::string truncated = make_tar({file("a", "first"), file("b", std::string(3000, 'b'))}, false);
    truncated.resize(512 + 512 + 512 + 1000);
    // 499 zero bytes are one fewer than the 500 header bytes the walk reads, so a short read ends
    // it before any magic check.
    std::string shortHeader = make_tar({file("a", "x")}, false) + std::string(499, '\0');
    TarEntry gnu = file("gnu", "old form");
    // Only the first five bytes of the magic are compared, so the older "ustar  " form still
    // unpacks.
    gnu.magic = "ustar  ";
    const std::vector<Case> cases = {
        {"zero blocks", make_tar({file("a", "1")}), {"/var/a"}, "magic wrong "},
        {"no end blocks", make_tar({file("a", "1")}, false), {"/var/a"}, "tar end!"},
        {"short last header", shortHeader, {"/var/a"}, "tar end!"},
        {"truncated data", truncated, {"/var/a", "/var/b"}, "tar end!"},
        {"old GNU magic", make_tar({gnu}), {"/var/gnu"}, "magic wrong "},
        {"empty archive", "", {}, "tar end!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogWatch log;
        EXPECT_EQ(unpack(c.archive), c.list);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    // Only the "truncated data" case writes /var/b, so it still holds the 1000 bytes that arrived
    // there.
    EXPECT_EQ(read_file("/var/b"), std::string(1000, 'b'));  // what arrived before the end
    EXPECT_EQ(read_file("/var/gnu"), "old form");
}

TEST(TarWalk, LargeEntriesArriveWholeAcrossCopySteps)
{
    // Sizes on both sides of the copy's step and of the block size, each
    // followed by a small entry that must start where the padding ends.
    const std::vector<std::size_t> sizes = {131071, 131072, 131073, 300007, (1u << 20) + 513};
    std::vector<TarEntry> entries;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        entries.push_back(file("big" + std::to_string(i), camera_testing::noise(sizes[i], 10 + i)));
        entries.push_back(file("small" + std::to_string(i), "after " + std::to_string(i)));
    }
    const auto list = unpack(make_tar(entries));
    ASSERT_EQ(list.size(), entries.size());
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(read_file("/var/" + entry.name), entry.data);
    }

    // Cut in the middle of a later step: the file keeps what arrived.
    const std::string data = camera_testing::noise(400000, 20);
    std::string truncated = make_tar({file("cut", data)}, false);
    // Of 400000 announced bytes 270001 arrive: two steps of 131072, then 7857, then fread returns
    // 0 and the copy stops; the next header lies past the end, so the walk still returns 0.
    truncated.resize(512 + 270001);
    EXPECT_EQ(unpack(truncated), std::vector<std::string>{"/var/cut"});
    EXPECT_EQ(read_file("/var/cut"), data.substr(0, 270001));
}

TEST(TarWalk, EntriesThatAreNotRegularFilesAreSkipped)
{
    // Only type '0' or NUL entries are written: a folder ('5'), symbolic ('2') and hard ('1')
    // links, a GNU long-name record ('L') and a FIFO ('6') are neither created nor listed.
    const auto list = unpack(make_tar({
        special("folder/", '5'),
        special("link", '2', "/etc/passwd"),
        special("hard", '1', "a"),
        special("././@LongLink", 'L'),
        special("fifo", '6'),
        file("a", "kept"),
    }));
    EXPECT_EQ(list, std::vector<std::string>{"/var/a"});
    for (const char* path : {"/var/folder", "/var/link", "/var/hard", "/var/fifo", "/var/././@LongLink"})
        EXPECT_FALSE(exists(path)) << path;
}

TEST(TarWalk, NamesThatWouldLeaveVarOrHitWorkingFilesAreSkipped)
{
    ::mkdir("/tmp/outside", 0755);
    // Each name breaks one rule: empty, absolute, a ".." component, a trailing "/", nothing left
    // once "." and empty parts are dropped, or a first component equal to a working file name
    // after that dropping, as in "./upgrade.tar" and "upgrade.tar.gz//z".
    const std::vector<std::string> names = {
        "",
        "/tmp/outside/abs",
        "../tmp/outside/up",
        "a/../../tmp/outside/deep",
        "..",
        "a/..",
        ".",
        "./",
        "dir/",
        "upgrade.tar.gz",
        "upgrade.bin",
        "./upgrade.tar",
        "//upgrade.bin",
        // A folder in a working file's place would fail every later install.
        "upgrade.tar/x",
        "./upgrade.bin/y",
        "upgrade.tar.gz//z",
        "upgrade.lock",
        "upgrade.lock/x",
    };
    std::vector<TarEntry> entries;
    for (const auto& name : names)
        entries.push_back(file(name, "evil"));
    // Working names are compared only with the first component, so the same name one folder down
    // is accepted.
    entries.push_back(file("fine/upgrade.bin", "nested name is fine"));
    LogWatch log;
    const auto list = unpack(make_tar(entries));
    EXPECT_EQ(list, std::vector<std::string>{"/var/fine/upgrade.bin"});
    for (const char* path : {"/tmp/outside/abs", "/tmp/outside/up", "/tmp/outside/deep", "/var/upgrade.bin",
                             "/var/upgrade.tar.gz", "/var/upgrade.tar", "/var/upgrade.lock", "/var/dir"})
        EXPECT_FALSE(exists(path)) << path;
    EXPECT_NE(log.text().find("is not a safe name"), std::string::npos);
}

TEST(TarWalk, ListsExactlyThePathItWrote)
{
    // The list is compared by text with "/var/check_chip.sh", ".sig" names
    // and "mcu": it must name the file as it stands, not as the archive
    // spelled it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./check_chip.sh", "/var/check_chip.sh"},
        {"./check_chip.sh.sig", "/var/check_chip.sh.sig"},
        {"app//bin/./x", "/var/app/bin/x"},
        {"./mcu/./VL.bin", "/var/mcu/VL.bin"},
        {"a/./b/.//c", "/var/a/b/c"},
        {"plain", "/var/plain"},
    };
    std::vector<TarEntry> entries;
    std::vector<std::string> expected;
    // Splitting "a/./b/.//c" gives a, ., b, ., an empty part and c; dropping "." and empty parts
    // leaves /var/a/b/c.
    for (const auto& [name, path] : cases) {
        entries.push_back(file(name, "data of " + name));
        expected.push_back(path);
    }
    EXPECT_EQ(unpack(make_tar(entries)), expected);
    for (const auto& [name, path] : cases)
        EXPECT_EQ(read_file(path), "data of " + name) << path;
}

TEST(TarWalk, NeverFollowsLinksOrWritesIntoOtherFiles)
{
    ::mkdir("/tmp/outside", 0755);
    write_file("/tmp/outside/target", "untouched");
    // Each prepared path hits one refusal: a link where a folder is needed, a link, a folder and a
    // FIFO where the file goes, and a regular file where a folder is needed.
    ASSERT_EQ(::symlink("/tmp/outside", "/var/linkdir"), 0);
    ASSERT_EQ(::symlink("/tmp/outside/target", "/var/linkfile"), 0);
    ASSERT_EQ(::mkdir("/var/isdir", 0755), 0);
    ASSERT_EQ(::mkfifo("/var/fifo", 0644), 0);
    write_file("/var/plain", "a file, not a folder");

    const auto list = unpack(make_tar({
        file("linkdir/new", "x"),
        file("linkdir/target", "x"),
        file("linkfile", "x"),
        file("isdir", "x"),
        file("fifo", "x"),
        file("plain/below", "x"),
        file("ok", "written"),
    }));
    // Every entry stays listed, written or not, so that the package fails
    // its signature check rather than install without the files it could
    // not write.
    EXPECT_EQ(list, (std::vector<std::string>{"/var/linkdir/new", "/var/linkdir/target", "/var/linkfile",
                                              "/var/isdir", "/var/fifo", "/var/plain/below", "/var/ok"}));
    // The target behind both links keeps its text and nothing appears beside it, so no open went
    // through a link.
    EXPECT_EQ(read_file("/tmp/outside/target"), "untouched");
    EXPECT_FALSE(exists("/tmp/outside/new"));
    EXPECT_EQ(read_file("/var/ok"), "written");
}

TEST(TarWalk, PermissionsOfNewAndExistingFiles)
{
    // With the mask at 0 a new file shows exactly the mode passed to openat: 04755 & 0777 = 0755
    // and 07777 & 0777 = 0777.
    const mode_t old_mask = ::umask(0);
    write_file("/var/existing", "old content that is longer");
    ::chmod("/var/existing", 0600);
    const auto list = unpack(make_tar({
        file("setuid", "x", 04755),
        file("all", "x", 07777),
        file("existing", "new", 0777),
    }));
    ::umask(old_mask);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(permissions("/var/setuid"), 0755u);
    EXPECT_EQ(permissions("/var/all"), 0777u);
    // The existing file keeps 0600 because the mode given with O_CREAT applies only to a file the
    // open creates.
    EXPECT_EQ(permissions("/var/existing"), 0600u);
    EXPECT_EQ(read_file("/var/existing"), "new");  // truncated, then rewritten
}

TEST(TarWalk, HeaderFieldsAreReadOnlyWithinTheirBytes)
{
    // A name of the full 100 bytes has no NUL: it must not run into the mode.
    const std::string longName = std::string(96, 'n') + ".bin";
    TarEntry full = file(longName, "full name");
    // A size field with no terminator and junk behind the digits.
    TarEntry junk = file("junk", "12345678");
    // Twelve octal digits and no terminator: octal 10 is 8, the data's length, and the parse stops
    // at the field's width.
    junk.size_field = std::string("000000000010");  // 8, and the mtime digits follow
    // A size that parses as a huge number: the walk must stop, not wrap.
    TarEntry huge = file("huge", "x");
    // "-1" parses to the largest 64-bit value, which fails the size check, so the walk ends after
    // listing "huge" and never reaches "never".
    huge.size_field = std::string("-1");
    const auto list = unpack(make_tar({full, junk, file("after", "ok"), huge, file("never", "x")}));
    EXPECT_EQ(list, (std::vector<std::string>{"/var/" + longName, "/var/junk", "/var/after", "/var/huge"}));
    EXPECT_EQ(read_file("/var/" + longName), "full name");
    EXPECT_EQ(read_file("/var/junk"), "12345678");
    EXPECT_EQ(read_file("/var/after"), "ok");
    EXPECT_FALSE(exists("/var/never"));
}

TEST(TarWalk, MissingArchive)
{
    LogWatch log;
    std::vector<std::string> list;
    // An archive that cannot be opened gives -1 before the unpack record is even checked, and
    // nothing is listed.
    EXPECT_EQ(tar_uncompress("/tmp/no-such.tar", list), -1);
    EXPECT_TRUE(list.empty());
    EXPECT_NE(log.text().find("open /tmp/no-such.tar fail."), std::string::npos);
}

namespace {

// gz_uncompress closes the reader it is given, so nothing here closes it.
gzFile reader_of(const std::string& bytes)
{
    write_file("/tmp/stream.gz", bytes);
    return gzdopen(::open("/tmp/stream.gz", O_RDONLY), "rb");
}

}  // namespace

TEST(Gunzip, InflatesARealGzipStream)
{
    // 200000 bytes of output exceed one 128 KiB read step, so the copy loop runs more than once.
    const std::string data = camera_testing::noise(100000, 3) + std::string(100000, 'z');
    FILE* out = std::fopen("/tmp/out", "wb");
    ASSERT_TRUE(out);
    EXPECT_EQ(gz_uncompress(reader_of(gzip(data)), out), 0);
    EXPECT_EQ(read_file("/tmp/out"), data);
}

TEST(Gunzip, FailuresAreReportedNotFatal)
{
    const std::string stream = gzip(camera_testing::noise(50000, 4));
    std::string corrupt = stream;
    corrupt[corrupt.size() / 2] ^= 0x55;
    std::string badTrailer = stream;
    // A gzip trailer is a four-byte CRC-32 and then a four-byte length; six bytes from the end
    // falls in the CRC, so only the check value is wrong.
    badTrailer[badTrailer.size() - 6] ^= 0x01;  // CRC of the trailer
    struct Case {
        const char* what;
        std::string bytes;
        const char* output;
        std::string logged;
    };
    // An empty expected text demands only the "[error]" tag. A cut stream is expected to surface
    // at gzclose, and "failed f" matches both "failed fwrite" and "failed fclose", as /dev/full
    // may refuse the data at either.
    const std::vector<Case> cases = {
        {"corrupt data", corrupt, "/tmp/out", ""},
        {"wrong check value", badTrailer, "/tmp/out", ""},
        {"stream cut short", stream.substr(0, stream.size() / 2), "/tmp/out", "failed gzclose"},
        {"output cannot be written", stream, "/dev/full", "failed f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogWatch log;
        FILE* out = std::fopen(c.output, "wb");
        ASSERT_TRUE(out);
        EXPECT_EQ(gz_uncompress(reader_of(c.bytes), out), -1);
        EXPECT_NE(log.text().find("[error]"), std::string::npos);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

TEST(Gunzip, ErrorLogsPlainTextAndFlushes)
{
    LogWatch log;
    // The message goes in as the argument of "{}", so its braces print as they stand; reading the
    // log file itself shows error already flushed it.
    error("brace {} stays {0} text");
    // Read straight from the file, without a flush by the watch.
    const std::string text = read_file(windlass_testing::kTestLogFile);
    EXPECT_NE(text.find("brace {} stays {0} text"), std::string::npos);
}

TEST(TarWalk, MutatedArchivesNeverWriteOutsideVar)
{
    ::mkdir("/tmp/outside", 0755);
    // /var/escape links out of /var and "up" is a link to "../tmp/outside"; whatever a mutation
    // makes of names and types, nothing may reach /tmp/outside.
    write_file("/tmp/outside/target", "untouched");
    ::symlink("/tmp/outside", "/var/escape");
    TarEntry link = special("up", '2', "../tmp/outside");
    const std::string archive = make_tar({special("d/", '5'), file("d/a", "aaaa", 0755), link,
                                          file("b", std::string(700, 'b')), file("c/e/f", "f")});
    // A fixed seed for a xorshift generator, so each run makes the same 300 mutations and a
    // failure can be reproduced.
    std::uint32_t seed = 99;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    // Headers are where the walk makes its decisions; hit them hardest.
    const std::vector<std::size_t> hot = {0, 1, 2, 99, 100, 124, 130, 135, 156, 257, 512, 1024, 1536, 2048};
    const std::string bytes = "/..\0 7-x0.";
    for (int round = 0; round < 300; ++round) {
        std::string mutated = archive;
        for (int flips = 1 + static_cast<int>(next() % 6); flips > 0; --flips) {
            std::size_t at = next() % 3 == 0 ? next() % mutated.size()
                                             : (hot[next() % hot.size()] + next() % 12) % mutated.size();
            mutated[at] = next() % 2 ? bytes[next() % bytes.size()] : static_cast<char>(next());
        }
        // Every seventh round also cuts the archive at a random length, so cut headers and data
        // meet the mutations.
        if (round % 7 == 0)
            mutated.resize(next() % mutated.size());
        std::vector<std::string> list;
        write_file(kArchive, mutated);
        EXPECT_EQ(tar_uncompress(kArchive, list), 0);
        for (const auto& path : list) {
            EXPECT_EQ(path.rfind("/var/", 0), 0u) << path;
            EXPECT_EQ(path.find("/../"), std::string::npos) << path;
            // Listed as written: no "." component, no empty one.
            EXPECT_EQ(path.find("//"), std::string::npos) << path;
            EXPECT_EQ(path.find("/./"), std::string::npos) << path;
            EXPECT_NE(path.back(), '/') << path;
        }
    }
    EXPECT_EQ(read_file("/tmp/outside/target"), "untouched");
    EXPECT_FALSE(exists("/var/upgrade.bin"));
    EXPECT_FALSE(exists("/var/upgrade.tar"));
    // Only "target" may be left in /tmp/outside; names starting with "." are not counted, which
    // leaves out "." and "..".
    DIR* outside = ::opendir("/tmp/outside");
    ASSERT_NE(outside, nullptr);
    int count = 0;
    while (const dirent* e = ::readdir(outside))
        count += e->d_name[0] != '.';
    ::closedir(outside);
    EXPECT_EQ(count, 1);
}
