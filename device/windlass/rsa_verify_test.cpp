/*
 * Tests aes_decompress from encrypted package to unpacked files. Each test builds a package with
 * the builder helpers (tar, optional gzip, type byte, encryption) and writes it into "/var". It
 * then checks the returned type, the unpacked list, file contents, the log and which files remain.
 * Refused packages, odd bodies, a corrupt stream, shell syntax in the path and entries aimed
 * outside "/var" are covered. Success or failure, no intermediate may be left behind.
 */
#include "rsa_verify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_watch.h"
#include "package_builder.h"

using namespace camera_testing;
using windlass_testing::LogWatch;

// These run in the camera sandbox: "/var" is a private tmpfs and `cipher`
// resolves to the stand-in.
namespace {

// The path an install uses for its incoming package.
const char kPackage[] = "/var/upgrade.tar.gz";

// In ustar, type '0' is a regular file and '5' a directory.
TarEntry entry(const std::string& name, const std::string& data, char type = '0')
{
    TarEntry e;
    e.name = name;
    e.data = data;
    e.type = type;
    return e;
}

// Both intermediates must be gone after every unpack, successful or not.
void expectNoWorkingFiles()
{
    EXPECT_FALSE(exists(kDecryptedPackage));
    EXPECT_FALSE(exists(kPackageArchive));
}

}  // namespace

TEST(Unpack, SystemOnChipPackage)
{
    std::vector<TarEntry> entries = with_signature("config/setting/sys.config", "{\"version\":\"V1.0.123\"}");
    for (auto& e : with_signature("bin/app", noise(70000)))
        entries.push_back(e);
    entries.push_back(entry("check_chip.sh", "#!/bin/sh\nexit 0\n"));
    write_file(kPackage, make_package(1, entries));

    LogWatch log;
    std::vector<std::string> list;
    EXPECT_EQ(aes_decompress(kPackage, list), 1);
    // The list follows archive order and holds every file, signature files included. check_chip.sh
    // is listed although unsigned: unpacking checks no signatures.
    EXPECT_EQ(list, (std::vector<std::string>{"/var/config/setting/sys.config", "/var/config/setting/sys.config.sig",
                                              "/var/bin/app", "/var/bin/app.sig", "/var/check_chip.sh"}));
    EXPECT_EQ(read_file("/var/bin/app"), noise(70000));
    EXPECT_FALSE(exists(kPackage));  // removed once decrypted
    expectNoWorkingFiles();
    EXPECT_NE(log.text().find("file type 1"), std::string::npos);
    EXPECT_NE(log.text().find("uncompress success. 1"), std::string::npos);
}

TEST(Unpack, ControllerAndListPackages)
{
    struct Case {
        std::uint8_t type;
        std::vector<TarEntry> entries;
        std::vector<std::string> list;
    };
    // The directory entry does not appear in any list; only files are recorded.
    std::vector<TarEntry> mcu = {entry("mcu/", "", '5')};
    for (auto& e : with_signature("mcu/VL.bin", noise(3000)))
        mcu.push_back(e);
    const std::vector<Case> cases = {
        {0, mcu, {"/var/mcu/VL.bin", "/var/mcu/VL.bin.sig"}},
        {2, mcu, {"/var/mcu/VL.bin", "/var/mcu/VL.bin.sig"}},
        // Sub-packages are still encrypted and carry no signature files.
        {3,
         {entry("WF_SOC_1.bin", make_package(1, with_signature("a", "b"))),
          entry("WF_mcu_1.bin", make_package(0, mcu))},
         {"/var/WF_SOC_1.bin", "/var/WF_mcu_1.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        write_file("/var/pkg.bin", make_package(c.type, c.entries));
        std::vector<std::string> list;
        EXPECT_EQ(aes_decompress("/var/pkg.bin", list), c.type);
        EXPECT_EQ(list, c.list);
        expectNoWorkingFiles();
    }
    EXPECT_EQ(read_file("/var/mcu/VL.bin"), noise(3000));
}

TEST(Unpack, TheCipherIsStartedWithItsArgumentsApart)
{
    // A path with shell syntax stays one argument.
    ASSERT_EQ(::chdir("/var"), 0);
    const std::string path = "/var/a b;touch evil";
    write_file(path, make_package(1, with_signature("x", "y")));
    std::vector<std::string> list;
    EXPECT_EQ(aes_decompress(path.c_str(), list), 1);
    EXPECT_FALSE(exists("/var/evil"));
    // Exactly "x" and "x.sig": the odd path was handled as one package.
    EXPECT_EQ(list.size(), 2u);
}

TEST(Unpack, RefusedPackages)
{
    struct Case {
        const char* what;
        std::string file;
        std::string logged;
        bool packageRemoved;
    };
    // Bytes the cipher cannot decrypt are reported as a missing decrypted package, and the package
    // is kept. Types 4 and 255 decrypt, which removes the package, but they lie outside 0-3.
    const std::vector<Case> cases = {
        {"not made by the cipher", "plain bytes", "file no found /var/upgrade.bin", false},
        {"type 4", encrypt(make_decrypted(4, gzip(make_tar({})))), "invalid file type 4", true},
        {"type 255", encrypt(make_decrypted(255, "")), "invalid file type 255", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(kPackage, c.file);
        LogWatch log;
        std::vector<std::string> list;
        EXPECT_EQ(aes_decompress(kPackage, list), -1);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(exists(kPackage), !c.packageRemoved);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("[error]"), std::string::npos);
    }
}

TEST(Unpack, AStaleDecryptedPackageIsNeverUnpacked)
{
    // Left behind by an earlier install; this package does not decrypt.
    write_file(kDecryptedPackage, make_decrypted(1, gzip(make_tar(with_signature("stale", "old")))));
    write_file(kPackage, "not a package");
    std::vector<std::string> list;
    EXPECT_EQ(aes_decompress(kPackage, list), -1);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(exists("/var/stale"));
}

TEST(Unpack, OddButValidBodies)
{
    struct Case {
        const char* what;
        std::string decrypted;
        int type;
        std::vector<std::string> list;
        std::string logged;
    };
    // An empty body yields type 0 and no files. A lone type byte yields that type and no files.
    const std::vector<Case> cases = {
        {"nothing at all", "", 0, {}, "tar end!"},
        {"the type byte alone", std::string(1, '\2'), 2, {}, "tar end!"},
        // zlib's reader passes bytes that are not gzip through unchanged.
        {"uncompressed archive", make_decrypted(1, make_tar({entry("plain", "text")})), 1, {"/var/plain"},
         "uncompress success. 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(kPackage, encrypt(c.decrypted));
        LogWatch log;
        std::vector<std::string> list;
        EXPECT_EQ(aes_decompress(kPackage, list), c.type);
        EXPECT_EQ(list, c.list);
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        expectNoWorkingFiles();
    }
}

TEST(Unpack, ACorruptGzipStreamFailsTheUnpackOnly)
{
    std::string stream = gzip(make_tar(with_signature("a", noise(20000))));
    // Changes one byte halfway through the compressed data.
    stream[stream.size() / 2] ^= 0x5A;
    write_file(kPackage, encrypt(make_decrypted(1, stream)));
    LogWatch log;
    std::vector<std::string> list;
    EXPECT_EQ(aes_decompress(kPackage, list), -1);  // and the process is still here
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(exists(kPackage));
    expectNoWorkingFiles();
    EXPECT_NE(log.text().find("[error]"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("uncompress success"), std::string::npos);
}

TEST(Unpack, UnsafeEntriesInAPackageStayInsideVar)
{
    ::mkdir("/customer/tamvel", 0755);
    std::vector<TarEntry> entries = {entry("../customer/tamvel/evil", "x"), entry("/customer/tamvel/abs", "x"),
                                     entry("upgrade.tar.gz", "x")};
    for (auto& e : with_signature("good", "ok"))
        entries.push_back(e);
    write_file(kPackage, make_package(1, entries));
    std::vector<std::string> list;
    EXPECT_EQ(aes_decompress(kPackage, list), 1);
    // Entries with "..", absolute names or the incoming package's name are left out of the list
    // and the filesystem. Only the signed pair survives.
    EXPECT_EQ(list, (std::vector<std::string>{"/var/good", "/var/good.sig"}));
    EXPECT_FALSE(exists("/customer/tamvel/evil"));
    EXPECT_FALSE(exists("/customer/tamvel/abs"));
    EXPECT_FALSE(exists(kPackage));
}
