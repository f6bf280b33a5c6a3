/*
 * Tests the settings module: appSettings() is one shared QSettings for the tool's organisation and
 * application name. Plain values such as the camera address and the last firmware file persist in
 * the native store. The camera root password is kept there only in protected form, made by
 * platform::protectSecret with a per-user key file and read back through unprotectSecret. SetUp
 * empties the store before each test, and storedFile reads the raw stored bytes so tests can check
 * what actually lies on disk. Further tests run the tool itself with --set-camera-password to
 * store the password from standard input.
 */
#include "settings.h"
#include "platform/secret.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test main points the per-user store at a fresh folder.
        ASSERT_TRUE(appSettings().fileName().startsWith(QDir::homePath())) << appSettings().fileName().toStdString();
        appSettings().clear();
        // Syncing writes the cleared state out, so raw reads and fresh QSettings objects see an
        // empty store.
        appSettings().sync();
    }

    // Syncs first so pending writes are on disk. If the file cannot be opened it returns an empty
    // array, and the contains checks on it then fail instead of crashing.
    QByteArray storedFile()
    {
        appSettings().sync();
        QFile file(appSettings().fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(SettingsTest, UsesTheToolsOrganisationAndApplication)
{
    EXPECT_EQ(appSettings().organizationName(), QStringLiteral("cameraControl"));
    EXPECT_EQ(appSettings().applicationName(), QStringLiteral("Pelorus"));
    // The same address on every call shows that every caller shares one instance.
    EXPECT_EQ(&appSettings(), &appSettings());
}

TEST_F(SettingsTest, DefaultsWhenNothingIsStored)
{
    EXPECT_EQ(appSettings().value(ipAddrKey, defaultCameraAddress).toString(), QStringLiteral("192.168.100.100"));
    // With binDirKey unset, the last package path falls back to the desktop folder.
    EXPECT_EQ(lastPackagePath(), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    EXPECT_TRUE(cameraRootPassword().empty());
}

TEST_F(SettingsTest, ValuesSurviveInTheNativeStore)
{
    appSettings().setValue(ipAddrKey, QStringLiteral("10.1.2.3"));
    appSettings().setValue(binDirKey, QStringLiteral("/home/op/fw/WF_Z5_120.bin"));
    appSettings().sync();

    // A separate QSettings with the same names reads the same native store, which shows the sync
    // really wrote the values.
    QSettings fresh(QStringLiteral("cameraControl"), QStringLiteral("Pelorus"));
    EXPECT_EQ(fresh.value(ipAddrKey).toString(), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(fresh.value(binDirKey).toString(), QStringLiteral("/home/op/fw/WF_Z5_120.bin"));
    EXPECT_EQ(lastPackagePath(), QStringLiteral("/home/op/fw/WF_Z5_120.bin"));
}

TEST_F(SettingsTest, CameraPasswordRoundTripsButIsNeverStoredInTheClear)
{
    const std::string password = "Qx7mR2vK9pL4sT1";
    ASSERT_TRUE(storeCameraRootPassword(password));
    EXPECT_EQ(cameraRootPassword(), password);

    const QByteArray file = storedFile();
    ASSERT_TRUE(file.contains(cameraRootPasswordKey));
    EXPECT_FALSE(file.contains(QByteArray::fromStdString(password)));
    // Neither the raw password nor its plain base64 form may appear in the stored file.
    EXPECT_FALSE(file.contains(QByteArray::fromStdString(password).toBase64()));

    // The upgrade job reads it on its own thread.
    std::string fromWorker;
    std::thread([&] { fromWorker = cameraRootPassword(); }).join();
    EXPECT_EQ(fromWorker, password);

    // Protection is not deterministic: storing again gives another form.
    const QString first = appSettings().value(cameraRootPasswordKey).toString();
    ASSERT_TRUE(storeCameraRootPassword(password));
    // Each store produces different stored text, yet both read back as the same password.
    EXPECT_NE(appSettings().value(cameraRootPasswordKey).toString(), first);
    EXPECT_EQ(cameraRootPassword(), password);
}

TEST_F(SettingsTest, AlteredOrForeignPasswordValuesReadAsNone)
{
    ASSERT_TRUE(storeCameraRootPassword("Qx7mR2vK9pL4sT1"));
    // The stored value is base64 of the sealed bytes; it is decoded here so single bytes can be
    // altered.
    QByteArray sealed = QByteArray::fromBase64(appSettings().value(cameraRootPasswordKey).toString().toLatin1());
    ASSERT_FALSE(sealed.isEmpty());

    // Flips the lowest bit of the byte at index 20. The truncated case keeps only the first 20
    // bytes.
    const QByteArray flipped = QByteArray(sealed).replace(20, 1, QByteArray(1, static_cast<char>(sealed[20] ^ 1)));
    const std::vector<std::pair<const char *, QString>> cases = {
        {"one bit flipped", QString::fromLatin1(flipped.toBase64())},
        {"truncated", QString::fromLatin1(sealed.left(20).toBase64())},
        {"written by hand in the clear", QStringLiteral("Qx7mR2vK9pL4sT1")},
        {"not base64 at all", QStringLiteral("*** ***")},
    };
    for (const auto &[name, value] : cases) {
        SCOPED_TRACE(name);
        appSettings().setValue(cameraRootPasswordKey, value);
        // Each damaged or foreign value reads as an empty password rather than raising an error.
        EXPECT_TRUE(cameraRootPassword().empty());
    }
}

TEST_F(SettingsTest, StoringAnEmptyPasswordRemovesTheSetting)
{
    ASSERT_TRUE(storeCameraRootPassword("Qx7mR2vK9pL4sT1"));
    // Storing an empty password reports success and removes the key instead of storing an empty
    // value.
    ASSERT_TRUE(storeCameraRootPassword(""));
    EXPECT_FALSE(appSettings().contains(cameraRootPasswordKey));
    EXPECT_TRUE(cameraRootPassword().empty());
}

TEST_F(SettingsTest, ProtectionsStartedTogetherOnAFreshAccountAgreeOnOneKey)
{
    // The first protection creates the user's key; others that start
    // meanwhile must find it whole, never half written.
    const QString keyFile =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/cameraControl/Pelorus.key");
    // Forty rounds give the race for creating the key many chances to show.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Removing the key file each round forces one of the threads to create it anew.
        QFile::remove(keyFile);
        std::atomic<int> ready{0};
        std::vector<std::optional<QByteArray>> sealed(6);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                // Each thread spins until all six are running, so the protections start as close
                // together as possible.
                while (ready.load() < static_cast<int>(sealed.size())) {
                }
                sealed[i] = platform::protectSecret(QByteArrayLiteral("Qx7mR2vK9pL4sT1"));
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        for (const auto &form : sealed) {
            ASSERT_TRUE(form.has_value());
            // Every sealed form must open with the key left on disk, which holds only if all six
            // threads used the same key.
            EXPECT_EQ(platform::unprotectSecret(*form), QByteArrayLiteral("Qx7mR2vK9pL4sT1"));
        }
    }
    // The folder may hold only the key file, hidden files included.
    EXPECT_EQ(QFileInfo(keyFile).dir().entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Pelorus.key")})
        << "a temporary key file was left behind";
    // The key file must be readable and writable by its owner alone.
    EXPECT_EQ(QFile::permissions(keyFile), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                               QFileDevice::WriteUser);
}

// Exit code and the program's merged standard output and error.
struct ProgramRun {
    int exitCode;
    QByteArray output;
};

// Runs the tool with --set-camera-password, writes the input and closes the write channel so the
// program sees end of input. It allows 5 s to start and 10 s to finish. EXPECT rather than ASSERT
// lets the caller still inspect the run.
ProgramRun storeThroughProgram(const QByteArray &input)
{
    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(PELORUS_PROGRAM), {QStringLiteral("--set-camera-password")});
    EXPECT_TRUE(program.waitForStarted(5000));
    program.write(input);
    program.closeWriteChannel();
    EXPECT_TRUE(program.waitForFinished(10000));
    return {program.exitCode(), program.readAll()};
}

TEST_F(SettingsTest, AdministratorStoresThePasswordFromStandardInput)
{
    // The input ends in CR LF; the read-back below shows the line ending is not stored as part of
    // the password.
    const ProgramRun run = storeThroughProgram("Qx7mR2vK9pL4sT1\r\n");
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // The program must not echo the password.
    EXPECT_FALSE(run.output.contains("Qx7mR2vK9pL4sT1"));

    // Sync also reloads changes made by another process, here the child that stored the password.
    appSettings().sync();
    EXPECT_EQ(cameraRootPassword(), "Qx7mR2vK9pL4sT1");
    EXPECT_FALSE(storedFile().contains("Qx7mR2vK9pL4sT1"));
}

TEST_F(SettingsTest, AdministratorGivingNoPasswordChangesNothing)
{
    ASSERT_TRUE(storeCameraRootPassword("Qx7mR2vK9pL4sT1"));
    // An empty line must make the program fail and leave the stored password as it was.
    const ProgramRun run = storeThroughProgram("\n");
    EXPECT_NE(run.exitCode, 0);
    appSettings().sync();
    EXPECT_EQ(cameraRootPassword(), "Qx7mR2vK9pL4sT1");
}

} // namespace
