/*
 * Checks the package unpacker. The tests cover unpackFolderFor and the two JSON readers,
 * stripFirstByte with the folder and command helpers, and readpackVersion end to end, which
 * unpacks a package beside itself and returns a build number from its sys.config. Packages are
 * built with the camera_testing helpers through the local writePackage. Unpacker tests work in
 * /tmp/fw, use bind mounts to make files and folders that cannot be removed, and move the
 * temporary location through TMPDIR. Several tests end by checking that the helper folder is gone.
 */
#include "package_unpacker.h"

#include <QStandardPaths>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "package_builder.h"
#include "test_network.h"

using namespace testsupport;
using camera_testing::read_file;
using camera_testing::TarEntry;
using camera_testing::write_file;

namespace {

// Wiped and remade by every Unpacker test, so no test sees another's files.
const std::string kFolder = "/tmp/fw";

enum PackageType { kMcuPackage = 0, kSocPackage = 1, kAfPackage = 2, kListPackage = 3 };

// Writes the encrypted package to path, with folder entries as tar writes
// them. With a private key (PEM), every entry gets its signature entry.
void writePackage(const std::string& path, PackageType type,
                  const std::vector<std::pair<std::string, std::string>>& files, const std::string& privateKey = "")
{
    // Copies the name and content pairs into tar entries; signing replaces the list with one that
    // also carries the signature entries.
    std::vector<TarEntry> entries(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        entries[i].name = files[i].first;
        entries[i].data = files[i].second;
    }
    if (!privateKey.empty())
        entries = camera_testing::signed_entries(privateKey, entries);
    write_file(path, camera_testing::make_package(type, camera_testing::with_folders(entries)));
}

// Uses lstat, so a symbolic link counts as existing even when its target does not, as the planted
// link test needs.
bool exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// The path where the unpacker's helper folder is expected; it follows Qt's temporary location and
// so moves when TMPDIR changes.
std::string helperFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation).toStdString() + "/Wrenfield_Cipher_Temp";
}

std::string sysConfig(const std::string& version)
{
    return "{\n  \"name\": \"PTZCamera\",\n  \"version\": \"" + version + "\",\n  \"deviceID\": \"10000\"\n}\n";
}

class Unpacker : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        run({"rm", "-rf", kFolder});
        run({"mkdir", "-p", kFolder});
    }
};

}  // namespace

// Only a dot in the file name part counts, with either slash as the separator, and only the last
// extension is cut; a name that is all extension leaves an empty stem.
TEST(UnpackFolderFor, CutsOnlyTheLastExtensionOfTheFileName)
{
    struct Case {
        const char* package;
        const char* folder;
    };
    const Case cases[] = {
        {"D:/fw/pkg.bin", "D:/fw/pkg_unpacked"},
        {"D:/fw.r2/pkg", "D:/fw.r2/pkg_unpacked"},
        {"pkg.tar.bin", "pkg.tar_unpacked"},
        {"D:/fw/cam.r2.bin", "D:/fw/cam.r2_unpacked"},
        {"D:\\fw.r2\\pkg", "D:\\fw.r2\\pkg_unpacked"},
        {"/tmp/.bin", "/tmp/_unpacked"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unpackFolderFor(c.package), c.folder) << c.package;
}

TEST(JsonValue, ConvertsTheValueOfATopLevelKey)
{
    // Numbers come back with six decimals and objects as compact JSON. Null, a missing key, a top
    // level that is not an object, trailing text, comments and empty input all give "".
    const std::pair<const char*, const char*> asString[] = {
        {R"({"version":"V1.2.345"})", "V1.2.345"},
        {R"({"version":12})", "12.000000"},
        {R"({"version":1.2})", "1.200000"},
        {R"({"version":true})", "true"},
        {R"({"version":{"a": [1, 2]}})", R"({"a":[1,2]})"},
        {R"({"version":"Ünïcode"})", "Ünïcode"},
        {R"({"version":null})", ""},
        {R"({"other":"1.2.3"})", ""},
        {R"(["version"])", ""},
        {R"({"version":"1.2.3"} trailing)", ""},
        {"{/* note */ \"version\":\"1.2.3\"}", ""},
        {"", ""},
    };
    for (const auto& [text, value] : asString)
        EXPECT_EQ(jsonValueAsString(text, "version"), value) << text;

    const std::string shell = "cat /customer/tamvel/config/setting/sys.config\r\n" + sysConfig("V2.0.150.1") +
                              "root@camera:~# ";
    // Text before and after a single object is ignored, and numbers keep their short form, as
    // "1.5" shows. An unclosed object, braces in the wrong order or two objects all give "".
    const std::pair<std::string, const char*> fromText[] = {
        {shell, "V2.0.150.1"},
        {R"(x {"version":5} y)", "5"},
        {R"({"version":1.5})", "1.5"},
        {R"({"version":false})", "false"},
        {R"({"a":{"b":1},"version":"9.9.9"})", "9.9.9"},
        {"no braces at all", ""},
        {"{ \"version\": \"1.2.3\"", ""},
        {"} {", ""},
        {"{\"version\":\"1.2.3\"} and {\"x\":1}", ""},
    };
    for (const auto& [text, value] : fromText)
        EXPECT_EQ(jsonValueFromText(text, "version"), value) << text;
}

TEST_F(Unpacker, StripFirstByteDropsTheTypeByteAndReportsEveryFailure)
{
    const std::string path = kFolder + "/tempfile1.tar.gz";
    // Success prints the dropped byte in hex and leaves the rest under the same name, with no path
    // + "__temp" left behind.
    write_file(path, std::string("\xA5") + "gzip stream");
    testing::internal::CaptureStdout();
    EXPECT_EQ(stripFirstByte(path), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "buff=0xa5\n");
    EXPECT_EQ(read_file(path), "gzip stream");
    EXPECT_FALSE(exists(path + "__temp"));

    // An empty file has no byte to drop and still counts as success.
    write_file(path, "");
    EXPECT_EQ(stripFirstByte(path), 0);
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(read_file(path), "");

    EXPECT_EQ(stripFirstByte(kFolder + "/missing"), -1);

    write_file(path, "xy");
    // A folder that holds the temporary name keeps the temporary file from being created, which
    // gives -2.
    mkdir((path + "__temp").c_str(), 0755);
    EXPECT_EQ(stripFirstByte(path), -2);
    rmdir((path + "__temp").c_str());

    // A file that is a mount point cannot be deleted, nor can a temporary
    // file that is one take another's name.
    write_file(kFolder + "/other", "");
    // With a file bind-mounted onto path, the original cannot be deleted, which gives -3, and the
    // temporary file is cleaned up.
    ASSERT_EQ(mount((kFolder + "/other").c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(stripFirstByte(path), -3);
    EXPECT_FALSE(exists(path + "__temp"));
    umount(path.c_str());

    write_file(path, "xyz");
    write_file(path + "__temp", "");
    // Now the temporary file is the mount point, so it cannot be renamed onto path, which gives
    // -4.
    ASSERT_EQ(mount((kFolder + "/other").c_str(), (path + "__temp").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(stripFirstByte(path), -4);
    umount((path + "__temp").c_str());
}

TEST_F(Unpacker, FolderHelpersListSortedDeleteExactlyAndRefuseOverLongCommands)
{
    for (const char* name : {"b.tar", "a.tar", "c.TAR", "d.tar.gz", "sys.config.sig", "sys.config", "WF_SOC.bin"})
        write_file(kFolder + "/" + name, "x");
    mkdir((kFolder + "/e.tar").c_str(), 0755);
    mkdir((kFolder + "/sys.config.d").c_str(), 0755);

    // Returns only regular files whose names contain the text, as sorted full paths, so the folder
    // sys.config.d is left out.
    EXPECT_EQ(listFilesContaining(kFolder, "sys.config"),
              (std::vector<std::string>{kFolder + "/sys.config", kFolder + "/sys.config.sig"}));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(listFilesContaining(kFolder + "/none", "x").empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open directory: " + kFolder + "/none\n");

    testing::internal::CaptureStdout();
    // Matching is case-sensitive, on the last extension of regular files only, so c.TAR, d.tar.gz
    // and the folder e.tar remain.
    deleteFilesWithExtension(kFolder, ".tar");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Deleted: \"" + kFolder + "/a.tar\"\n"), std::string::npos);
    EXPECT_FALSE(exists(kFolder + "/a.tar"));
    EXPECT_FALSE(exists(kFolder + "/b.tar"));
    EXPECT_TRUE(exists(kFolder + "/c.TAR"));
    EXPECT_TRUE(exists(kFolder + "/d.tar.gz"));
    EXPECT_TRUE(exists(kFolder + "/e.tar"));

    EXPECT_TRUE(makeFolder(kFolder + "/new"));
    // A folder that already exists counts as a failure.
    EXPECT_FALSE(makeFolder(kFolder + "/new"));

    testing::internal::CaptureStderr();
    // The 40000-character argument makes the start fail, so touch never runs and no file appears.
    EXPECT_FALSE(runCommand({"/usr/bin/touch", kFolder + "/long", std::string(40000, 'x')}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "CreateProcess failed (7).\n");  // E2BIG
    EXPECT_FALSE(exists(kFolder + "/long"));
}

TEST_F(Unpacker, ReadsTheBuildNumberAtTheRootOfAPackage)
{
    camera_testing::make_signing_key(kFolder + "/key.pem", kFolder + "/public.pem");
    const std::string package = kFolder + "/cam.r2.bin";
    // Signed with a fresh key, so every entry also carries a .sig entry; bin/app is 100000 bytes
    // and spans many tar blocks.
    writePackage(package, kSocPackage,
                 {{"sys.config", sysConfig("V1.2.345.6")}, {"bin/app", std::string(100000, 'a')}},
                 kFolder + "/key.pem");
    testing::internal::CaptureStdout();
    EXPECT_EQ(readpackVersion(package), "345");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("realversion = 345"), std::string::npos);

    // Payload files stay beside the package, without their folders; the
    // intermediate archives and the helper programs are gone.
    const std::string folder = kFolder + "/cam.r2_unpacked";
    EXPECT_EQ(read_file(folder + "/app"), std::string(100000, 'a'));
    EXPECT_TRUE(exists(folder + "/app.sig"));
    EXPECT_TRUE(exists(folder + "/sys.config.sig"));
    EXPECT_FALSE(exists(folder + "/tempfile1.tar.gz"));
    EXPECT_TRUE(listFilesContaining(folder, ".tar").empty());
    EXPECT_FALSE(exists(helperFolder()));
}

TEST_F(Unpacker, ReadsPackagesWhateverTheUsersAndThePackagesFolderAreCalled)
{
    // A user profile and a package folder with letters outside ASCII, some
    // outside any 8-bit code page: the helper folder and the package reach
    // the helper programs by the same encoding (UTF-8).
    struct Case {
        const char* user;
        const char* packageFolder;
    };
    const Case cases[] = {
        {"Jos\xC3\xA9 M\xC3\xBCller", "Firmware Stra\xC3\x9F" "e"},
        {"\xE5\xBC\xA0\xE4\xBC\x9F", "\xE5\x9B\xBA\xE4\xBB\xB6 \xCE\xA9"},
    };
    // Kept so TMPDIR can be restored afterwards; a null value means it was unset, so it is unset
    // again at the end.
    const QByteArray savedTemp = qgetenv("TMPDIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string userTemp = kFolder + "/Users/" + c.user + "/Temp";
        const std::string folder = kFolder + "/" + c.packageFolder;
        run({"mkdir", "-p", userTemp, folder});
        qputenv("TMPDIR", QByteArray::fromStdString(userTemp));
        // Confirms that the helper folder really moved under the user's temporary folder before
        // the package is read.
        ASSERT_EQ(helperFolder(), userTemp + "/Wrenfield_Cipher_Temp");

        writePackage(folder + "/WF_V1.0.133.bin", kSocPackage, {{"sys.config", sysConfig("V1.0.133")}});
        // V1.0.133 has three parts, and its third part, 133, is returned.
        EXPECT_EQ(readpackVersion(folder + "/WF_V1.0.133.bin"), "133");
        EXPECT_TRUE(exists(folder + "/WF_V1.0.133_unpacked/sys.config"));
        EXPECT_FALSE(exists(helperFolder()));
    }
    qputenv("TMPDIR", savedTemp);
    if (savedTemp.isNull())
        qunsetenv("TMPDIR");
}

TEST_F(Unpacker, FindsSysConfigUnderConfigSetting)
{
    const std::string package = kFolder + "/pkg.bin";
    writePackage(package, kSocPackage,
                 {{"config/setting/sys.config", sysConfig("1.0.120")}, {"check_chip.sh", "#!/bin/sh\nexit 0\n"}});
    EXPECT_EQ(readpackVersion(package), "120");
    // The copy of sys.config lands at the top of the output folder, not under config/setting.
    EXPECT_TRUE(exists(kFolder + "/pkg_unpacked/sys.config"));
}

TEST_F(Unpacker, ReadsTheNestedSystemOnChipPackageOfAListPackage)
{
    // Sub-packages are complete packages of their own; the WF_SOC one carries
    // sys.config, and its signature file sorts after it.
    const std::string soc = kFolder + "/soc.bin";
    writePackage(soc, kSocPackage,
                 {{"config/setting/sys.config", sysConfig("V3.1.207")}, {"bin/app", "application"}});
    const std::string mcu = kFolder + "/mcu.bin";
    writePackage(mcu, kMcuPackage, {{"mcu/VL.bin", "image"}});
    const std::string package = kFolder + "/overall.bin";
    writePackage(package, kListPackage,
                 {{"mcu_VL.bin", read_file(mcu)},
                  {"PTZ_WF_SOC_3.1.bin.sig", "not a package"},
                  {"PTZ_WF_SOC_3.1.bin", read_file(soc)}});

    // The build number comes from the nested WF_SOC package's sys.config: V3.1.207 gives 207.
    EXPECT_EQ(readpackVersion(package), "207");
    const std::string outer = kFolder + "/overall_unpacked";
    EXPECT_TRUE(exists(outer + "/PTZ_WF_SOC_3.1.bin"));
    // The nested package is unpacked into a folder beside it, named by the same rule, and only
    // sys.config is expected there.
    std::vector<std::string> inner = listFilesContaining(outer + "/PTZ_WF_SOC_3.1_unpacked", "");
    EXPECT_EQ(inner, std::vector<std::string>{outer + "/PTZ_WF_SOC_3.1_unpacked/sys.config"});
    EXPECT_FALSE(exists(helperFolder()));
}

TEST_F(Unpacker, ReportsPackagesItCannotRead)
{
    write_file(kFolder + "/plain.bin", "not encrypted by the cipher");
    writePackage(kFolder + "/nothing.bin", kSocPackage, {{"bin/app", "x"}});
    writePackage(kFolder + "/broken.bin", kSocPackage, {{"sys.config", "{ not json"}});
    // The first search hits sys.config.sig, and reading sys.config there
    // finds nothing; the nested package is not looked at then.
    writePackage(kFolder + "/soc.bin", kSocPackage, {{"config/setting/sys.config", sysConfig("1.0.150")}});
    writePackage(kFolder + "/sigonly.bin", kListPackage,
                 {{"sys.config.sig", "signature"}, {"WF_SOC.bin", read_file(kFolder + "/soc.bin")}});
    // Covers a missing file, a file the cipher never wrote, a package without sys.config, a
    // sys.config that is not JSON, and a list package whose only match at the root is a signature.
    for (const char* name : {"missing.bin", "plain.bin", "nothing.bin", "broken.bin", "sigonly.bin"})
        EXPECT_EQ(readpackVersion(kFolder + "/" + name), "") << name;
    EXPECT_FALSE(exists(helperFolder()));
}

TEST_F(Unpacker, NeverReadsWhatAnEarlierUnpackLeftBehind)
{
    const std::string package = kFolder + "/pkg.bin";
    writePackage(package, kSocPackage, {{"sys.config", sysConfig("1.0.150")}});
    EXPECT_EQ(readpackVersion(package), "150");

    // The same name, now without sys.config: the old one must not answer.
    writePackage(package, kSocPackage, {{"bin/app", "x"}});
    // The output folder is cleared before unpacking, so the sys.config left by the first run is
    // gone.
    EXPECT_EQ(readpackVersion(package), "");
    EXPECT_FALSE(exists(kFolder + "/pkg_unpacked/sys.config"));

    // An output folder that cannot be removed ends the unpack.
    writePackage(package, kSocPackage, {{"sys.config", sysConfig("1.0.160")}});
    mkdir((kFolder + "/pkg_unpacked").c_str(), 0755);
    mkdir((kFolder + "/elsewhere").c_str(), 0755);
    write_file(kFolder + "/elsewhere/sys.config", sysConfig("1.0.999"));
    // The output folder is now a mount point holding a sys.config of its own; unpacking must give
    // up rather than read 1.0.999.
    ASSERT_EQ(mount((kFolder + "/elsewhere").c_str(), (kFolder + "/pkg_unpacked").c_str(), nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(unpackPackage(package, ""), "");
    EXPECT_EQ(readpackVersion(package), "");
    umount((kFolder + "/pkg_unpacked").c_str());
}

TEST_F(Unpacker, TheHelperFolderIsPrivateAndNeverAPlantedLink)
{
    {
        // While helpers lives, the folder exists with mode 0700 and holds three executable
        // programs of more than 1000 bytes under uvc; it is gone once helpers is destroyed.
        CipherTempDir helpers;
        ASSERT_TRUE(helpers.usable());
        const std::string uvc = helpers.path.toStdString() + "/uvc";
        for (const char* name : {"/7za.exe", "/Quillon.exe", "/Corbel.exe"}) {
            EXPECT_EQ(access((uvc + name).c_str(), X_OK), 0) << name;
            EXPECT_GT(read_file(uvc + name).size(), 1000u) << name;
        }
        struct stat info {};
        ASSERT_EQ(stat(helpers.path.toStdString().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    EXPECT_FALSE(exists(helperFolder()));

    // Someone links the helper folder's name to a folder of theirs.
    mkdir((kFolder + "/theirs").c_str(), 0755);
    write_file(kFolder + "/theirs/keep", "x");
    // A symbolic link at the helper folder's name must make the unpack refuse, leaving the
    // target's contents as they were and adding no uvc there.
    ASSERT_EQ(symlink((kFolder + "/theirs").c_str(), helperFolder().c_str()), 0);
    const std::string package = kFolder + "/pkg.bin";
    writePackage(package, kSocPackage, {{"sys.config", sysConfig("1.0.150")}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(readpackVersion(package), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Helper folder refused"), std::string::npos);
    EXPECT_TRUE(exists(kFolder + "/theirs/keep"));
    EXPECT_FALSE(exists(kFolder + "/theirs/uvc"));
    // Removes the link, which exists still sees through lstat, so later tests can use the name.
    unlink(helperFolder().c_str());
}
