// The whole upgrade from the operator's side: the real upgrade window under
// the offscreen platform, inside the simulated camera (its telnet service over
// a real login and shell, the daemon Windlass, the camera's files). Each case
// gets a camera of its own.

#include "message_dialog.h"
#include "realwindow.h"
#include "settings.h"
#include "upgrade_job.h"

#include "fake_receiver.h"
#include "gui_test_support.h"
#include "sample_package.h"
#include "test_network.h"

#include "ui_realwindow.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kSysConfig = "/customer/tamvel/config/setting/sys.config";
const std::string kKernelVersion = "/config/kernel_version";
const std::string kReceived = "/var/upgrade.tar.gz";
// A second name on the camera's received package: the daemon removes
// "/var/upgrade.tar.gz" once it has decrypted it, and writes into the file
// that already stands there, so the bytes stay reachable under this name.
const std::string kReceivedKept = "/var/upgrade.tar.gz.kept";
// What the downgrade preparation leaves in sys.config.
const nlohmann::json kMinimalSysConfig = {
    {"name", "PTZCamera"}, {"machineType", "268"}, {"deviceID", "10000"}, {"version", "webui_version"}};

std::string readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool exists(const std::string &path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// Counts the times START UPGRADE becomes enabled.
class EnableCounter : public QObject
{
public:
    int enabled = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange && static_cast<QWidget *>(watched)->isEnabled())
            ++enabled;
        return false;
    }
};

struct Message {
    QString title, text;
};

class EndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *dir = std::getenv("CAMERA_SIM_DIR");
        if (!dir)
            GTEST_SKIP() << "runs only inside the simulated camera";
        simDir = dir;
        cameraAddress = std::getenv("CAMERA_SIM_ADDRESS");
        std::string password = readFile(simDir + "/root-password");
        password = password.substr(0, password.find('\n'));
        appSettings().clear();
        ASSERT_TRUE(storeCameraRootPassword(password));
        originalSysConfig = readFile(kSysConfig);
        originalKernelVersion = readFile(kKernelVersion);

        window = std::make_unique<realWindow>();
        window->setFileChooser([this](QWidget *, const QString &, const QString &, const QString &) {
            return nextChoice;
        });
        window->resize(642, 592);
        window->show();
        window->ui->pushButton_3->installEventFilter(&counter);
    }

    void TearDown() override
    {
        // Let a job that is still running finish before the window goes.
        if (window) {
            EXPECT_TRUE(waitForJobsToEnd(20000)) << "a job still ran at the end of the case";
            processEventsUntil([] { return false; }, 100);
        }
    }

    // Runs the GUI until every job started so far has ended, each by its
    // own end, not by what it posted.
    static bool waitForJobsToEnd(int timeoutMs)
    {
        return processEventsUntil([] { return runningJobs() == 0; }, timeoutMs);
    }

    void setCameraVersion(const std::string &version)
    {
        writeFile(kSysConfig, camera_sim::sysConfigText(version));
    }

    // A signed package, in a folder of its own beside which the tool
    // unpacks it.
    std::string makePackage(const std::string &version, std::size_t payloadSize = 256 * 1024)
    {
        const std::string folder = "/tmp/packages-" + std::to_string(++packages);
        ::mkdir(folder.c_str(), 0755);
        const std::string path = folder + "/WF_PTZ_" + version + ".bin";
        camera_sim::SamplePackage package;
        package.version = version;
        // At the top of the archive, so the install of the package does not
        // put its version in the camera's place while a case looks at it.
        package.sysConfigPath = "sys.config";
        package.payloadSize = payloadSize;
        package.signingKey = simDir + "/signing-private.pem";
        packageBytes[path] = camera_sim::writeSamplePackage(path, package);
        return path;
    }

    // Keeps the next received package under a second name (see kReceivedKept).
    void keepReceivedPackage()
    {
        ::unlink(kReceivedKept.c_str());
        writeFile(kReceived, "");
        ASSERT_EQ(::link(kReceived.c_str(), kReceivedKept.c_str()), 0);
    }

    // The bytes the camera received once they are all there (the daemon
    // closes the file after its last answer), or what it has after 3 s.
    std::string receivedPackage(std::size_t size)
    {
        QElapsedTimer timer;
        timer.start();
        while (readFile(kReceivedKept).size() < size && timer.elapsed() < 3000)
            QTest::qWait(20);
        return readFile(kReceivedKept);
    }

    // Types the address, chooses the package, presses START UPGRADE.
    void startUpgrade(const std::string &package, const std::string &address = "")
    {
        window->ui->lineEdit_2->setText(QString::fromStdString(address.empty() ? cameraAddress : address));
        nextChoice = QString::fromStdString(package);
        QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);
        ASSERT_TRUE(window->ui->pushButton_3->isEnabled());
        counter.enabled = 0;
        clock.start();
        QTest::mouseClick(window->ui->pushButton_3, Qt::LeftButton);
        ASSERT_FALSE(window->ui->pushButton_3->isEnabled());
    }

    // Runs the GUI until START UPGRADE is back, then a little longer for the
    // message that follows it and for any second enabling that must not come.
    void waitForJobEnd(int timeoutMs = 15000)
    {
        ASSERT_TRUE(processEventsUntil([this] { return counter.enabled > 0; }, timeoutMs))
            << "the job did not hand START UPGRADE back";
        endedAfterMs = clock.elapsed();
        processEventsUntil([] { return false; }, 300);
        EXPECT_EQ(counter.enabled, 1) << "START UPGRADE enabled again exactly once";
        EXPECT_TRUE(window->ui->pushButton_3->isEnabled());
    }

    bool waitForMessage(int timeoutMs = 5000)
    {
        return processEventsUntil([this] { return !messages().empty(); }, timeoutMs);
    }

    std::vector<Message> messages()
    {
        std::vector<Message> shown;
        for (Overlay *overlay : window->findChildren<Overlay *>(QString(), Qt::FindDirectChildrenOnly)) {
            const auto labels = overlay->dialog->findChildren<QLabel *>();
            if (labels.size() == 2)
                shown.push_back({labels[0]->text(), labels[1]->text()});
        }
        return shown;
    }

    void expectOnlyMessage(const QString &title, const QString &text)
    {
        const std::vector<Message> shown = messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, title);
        EXPECT_EQ(shown[0].text, text);
    }

    void expectProgress(int percent)
    {
        EXPECT_EQ(window->ui->progressBar->value(), percent);
        EXPECT_EQ(window->ui->label_4->text(), QString::number(percent) + QLatin1Char('%'));
    }

    void expectCameraUntouched()
    {
        EXPECT_EQ(readFile(kSysConfig), originalSysConfig);
        EXPECT_EQ(readFile(kKernelVersion), originalKernelVersion);
        EXPECT_FALSE(exists(kSysConfig + ".backup"));
        EXPECT_FALSE(exists(kKernelVersion + ".backup"));
    }

    static bool isPrepared()
    {
        const nlohmann::json sysConfig = nlohmann::json::parse(readFile(kSysConfig), nullptr, false);
        return sysConfig == kMinimalSysConfig && readFile(kKernelVersion) == "v1.0\n";
    }

    // Starts an upgrade that prepares the camera for a downgrade, and holds
    // the camera's daemon until the shell has run the preparation. Over a
    // network a package takes far longer to send than the shell takes for
    // the four commands; over this loopback it may not, and the job closes
    // the connection, and the shell with it, as soon as the transfer is over.
    // The commands go out just before the package's first frame, and the
    // sender waits a second for each answer: far longer than the shell needs.
    void startPreparingUpgrade(const std::string &package)
    {
        const pid_t daemon = static_cast<pid_t>(std::atoi(std::getenv("CAMERA_SIM_DAEMON_PID")));
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
        startUpgrade(package);
        const bool prepared = processEventsUntil(isPrepared, 5000);
        ::kill(daemon, SIGCONT);
        ASSERT_TRUE(prepared) << "the shell did not run the preparation";
    }

    void expectPrepared()
    {
        const nlohmann::json minimal = nlohmann::json::parse(readFile(kSysConfig), nullptr, false);
        EXPECT_EQ(minimal, kMinimalSysConfig);
        EXPECT_EQ(readFile(kKernelVersion), "v1.0\n");
    }

    std::string simDir, cameraAddress;
    std::string originalSysConfig, originalKernelVersion;
    std::unique_ptr<realWindow> window;
    QString nextChoice;
    EnableCounter counter;
    QElapsedTimer clock;
    qint64 endedAfterMs = 0;
    int packages = 0;
    std::map<std::string, std::string> packageBytes;
};

TEST_F(EndToEnd, AnAllowedUpgradeDeliversThePackageByteForByte)
{
    setCameraVersion("1.0.100");
    originalSysConfig = readFile(kSysConfig);
    const std::string package = makePackage("1.0.101");
    keepReceivedPackage();
    startUpgrade(package);
    waitForJobEnd();

    const std::string &sent = packageBytes[package];
    EXPECT_TRUE(receivedPackage(sent.size()) == sent) << "the camera's /var/upgrade.tar.gz differs from the package";
    expectProgress(100);
    EXPECT_TRUE(messages().empty()) << "a completed transfer shows no message";
    expectCameraUntouched();
}

TEST_F(EndToEnd, AProhibitedUpgradeNamesBothVersionsAndSendsNothing)
{
    setCameraVersion("1.0.150");
    originalSysConfig = readFile(kSysConfig);
    startUpgrade(makePackage("1.0.120"));
    waitForJobEnd();

    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("1.0.150 -> 120 is prohibited from updating."));
    EXPECT_FALSE(exists(kReceived));
    expectProgress(0);
    expectCameraUntouched();
}

TEST_F(EndToEnd, ADowngradePreparesTheCameraThenSendsThePackage)
{
    setCameraVersion("1.0.080");
    const std::string before = readFile(kSysConfig);
    const std::string package = makePackage("1.0.050");
    keepReceivedPackage();
    startPreparingUpgrade(package);
    waitForJobEnd();

    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(readFile(kSysConfig + ".backup"), before);
    EXPECT_EQ(readFile(kKernelVersion + ".backup"), originalKernelVersion);
    expectPrepared();
    const std::string &sent = packageBytes[package];
    EXPECT_TRUE(receivedPackage(sent.size()) == sent);
    expectProgress(100);
}

TEST_F(EndToEnd, ASecondPreparationKeepsTheFirstBackups)
{
    setCameraVersion("1.0.080");
    const std::string first = readFile(kSysConfig);
    startPreparingUpgrade(makePackage("1.0.050"));
    waitForJobEnd();
    expectPrepared();

    // As if the package had been installed: the camera now reports its build.
    setCameraVersion("1.0.050");
    writeFile(kKernelVersion, "v2.0.0\n");
    startPreparingUpgrade(makePackage("1.0.040"));
    waitForJobEnd();

    EXPECT_TRUE(messages().empty());
    expectPrepared();
    EXPECT_EQ(readFile(kSysConfig + ".backup"), first);
    EXPECT_EQ(readFile(kKernelVersion + ".backup"), originalKernelVersion);
}

TEST_F(EndToEnd, AnUnreachableCameraFailsWithinASecondWithoutUnpacking)
{
    const std::string package = makePackage("1.0.101");
    startUpgrade(package, testsupport::silentAddress());
    waitForJobEnd(5000);

    EXPECT_LT(endedAfterMs, 1800) << "the telnet connect gives up after one second";
    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Connection failed."));
    EXPECT_FALSE(exists(package.substr(0, package.size() - 4) + "_unpacked")) << "the package was unpacked";
    expectProgress(0);
}

TEST_F(EndToEnd, AWrongPasswordFailsTheLogin)
{
    ASSERT_TRUE(storeCameraRootPassword("NotTheCamera123"));
    startUpgrade(makePackage("1.0.101"));
    waitForJobEnd();

    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Connection failed."));
    EXPECT_FALSE(exists(kReceived));
    expectCameraUntouched();
}

TEST_F(EndToEnd, WithoutAStoredPasswordNothingIsTried)
{
    ASSERT_TRUE(storeCameraRootPassword(""));
    const std::string package = makePackage("1.0.101");
    testing::internal::CaptureStderr();
    startUpgrade(package);
    waitForJobEnd();
    const std::string errors = testing::internal::GetCapturedStderr();

    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Connection failed."));
    EXPECT_NE(errors.find("Error: no camera root password is stored"), std::string::npos) << errors;
    EXPECT_FALSE(exists(package.substr(0, package.size() - 4) + "_unpacked"));
}

TEST_F(EndToEnd, AnUnreadablePackageIsReported)
{
    ::mkdir("/tmp/junk", 0755);
    writeFile("/tmp/junk/not_a_package.bin", std::string(5000, 'x'));
    startUpgrade("/tmp/junk/not_a_package.bin");
    waitForJobEnd();

    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Read package version error."));
    EXPECT_FALSE(exists(kReceived));
}

TEST_F(EndToEnd, ACameraLeftAtWebuiVersionCannotBeRead)
{
    setCameraVersion("webui_version");
    testing::internal::CaptureStderr();
    startUpgrade(makePackage("1.0.101"));
    waitForJobEnd();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_NE(errors.find("Error: invalid stoi argument\n"), std::string::npos) << errors;
    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Connection failed."));
    EXPECT_FALSE(exists(kReceived));
}

TEST_F(EndToEnd, APackageWithoutABuildNumberFailsBeforeTheLoginIsAwaited)
{
    const std::string package = makePackage("webui_version");
    testing::internal::CaptureStderr();
    startUpgrade(package);
    waitForJobEnd();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_NE(errors.find("Error: invalid stoi argument\n"), std::string::npos) << errors;
    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Connection failed."));
    EXPECT_FALSE(exists(kReceived));
    expectCameraUntouched();
}

TEST_F(EndToEnd, ATransferThatCannotCompleteIsNotShownAsDone)
{
    // The camera's daemon is gone: telnet answers, port 2688 does not.
    const pid_t daemon = static_cast<pid_t>(std::atoi(std::getenv("CAMERA_SIM_DAEMON_PID")));
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ::waitpid(daemon, nullptr, 0);
    startUpgrade(makePackage("1.0.101"));
    waitForJobEnd();

    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Firmware transfer failed."));
    expectProgress(0);
}

TEST_F(EndToEnd, ATransferCutOffPartWayIsNotShownAsDone)
{
    // In the daemon's place, a receiver that takes twenty data packets and
    // then says nothing more.
    const pid_t daemon = static_cast<pid_t>(std::atoi(std::getenv("CAMERA_SIM_DAEMON_PID")));
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ::waitpid(daemon, nullptr, 0);
    int dataPackets = 0;
    const auto policy = [&](const testsupport::Frame &frame, int) {
        if (testsupport::FakeReceiver::isData(frame) && ++dataPackets > 20)
            return testsupport::Reply::Silence;
        return testsupport::Reply::Ack;
    };
    // The daemon is not this process's child: its port is free only once
    // the kernel has taken it down.
    std::unique_ptr<testsupport::FakeReceiver> receiver;
    QElapsedTimer waited;
    waited.start();
    while (!receiver && waited.elapsed() < 5000) {
        try {
            receiver = std::make_unique<testsupport::FakeReceiver>(cameraAddress, 2688, policy);
        } catch (const std::exception &) {
            QTest::qWait(20);
        }
    }
    ASSERT_TRUE(receiver) << "port 2688 stayed taken";
    startUpgrade(makePackage("1.0.101"));  // 128 data packets and more
    waitForJobEnd();

    EXPECT_TRUE(receiver->accepted());
    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Firmware transfer failed."));
    EXPECT_GT(window->ui->progressBar->value(), 0);
    EXPECT_LT(window->ui->progressBar->value(), 100) << "a broken transfer must not reach 100";
    EXPECT_EQ(window->ui->label_4->text(), QString::number(window->ui->progressBar->value()) + QLatin1Char('%'));
}

TEST_F(EndToEnd, ACameraWhoseVersionCannotBeReadIsReported)
{
    // Without its sys.config the camera answers the version query with the
    // shell's complaint, which holds no version.
    ASSERT_EQ(::unlink(kSysConfig.c_str()), 0);
    startUpgrade(makePackage("1.0.101"));
    waitForJobEnd();

    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Read Camera version error."));
    EXPECT_FALSE(exists(kReceived));
    expectProgress(0);
    EXPECT_EQ(readFile(kKernelVersion), originalKernelVersion);
}

TEST_F(EndToEnd, JobsStartedTogetherRunOneAfterTheOther)
{
    // Both jobs read the camera's answer from the one received text; the
    // second must not clear the first one's.
    setCameraVersion("1.0.100");
    const std::string first = makePackage("1.0.101");
    const std::string second = makePackage("1.0.100");
    startUpgrade(first);
    nextChoice = QString::fromStdString(second);
    QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);
    // The file choice enabled START UPGRADE itself; from the second press on
    // only the ends of the two jobs do, the first one's from disabled to
    // enabled, the second one's on a button that is enabled already.
    counter.enabled = 0;
    QTest::mouseClick(window->ui->pushButton_3, Qt::LeftButton);

    ASSERT_TRUE(waitForJobsToEnd(30000)) << "the jobs did not end";
    // What the second job posted last runs after it has ended.
    processEventsUntil([] { return false; }, 300);
    EXPECT_EQ(counter.enabled, 1);
    EXPECT_TRUE(window->ui->pushButton_3->isEnabled());
    EXPECT_TRUE(messages().empty());
    expectProgress(100);
}

TEST_F(EndToEnd, TheDowngradeJobsPrepareAndUndo)
{
    setCameraVersion("1.0.090");
    const std::string before = readFile(kSysConfig);
    window->ui->lineEdit_2->setText(QString::fromStdString(cameraAddress));

    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "on_pushButton_clicked"));
    ASSERT_TRUE(waitForMessage());
    expectOnlyMessage(QStringLiteral("success"), QStringLiteral("Downgrade enabled successfully."));
    processEventsUntil([] { return false; }, 1200);  // the job keeps its connection a second
    expectPrepared();
    EXPECT_EQ(readFile(kSysConfig + ".backup"), before);

    for (Overlay *overlay : window->findChildren<Overlay *>(QString(), Qt::FindDirectChildrenOnly))
        delete overlay;
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "on_pushButton_4_clicked"));
    ASSERT_TRUE(waitForMessage(6000));
    expectOnlyMessage(QStringLiteral("success"), QStringLiteral("Downgrade disabled successfully."));
    processEventsUntil([] { return false; }, 1200);
    EXPECT_EQ(readFile(kSysConfig), before);
    EXPECT_EQ(readFile(kKernelVersion), originalKernelVersion);
    EXPECT_EQ(counter.enabled, 0) << "the downgrade jobs leave START UPGRADE alone";
}

TEST_F(EndToEnd, ADowngradeJobReportsAnUnreachableCamera)
{
    window->ui->lineEdit_2->setText(QString::fromStdString(testsupport::silentAddress()));
    ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "on_pushButton_clicked"));
    ASSERT_TRUE(waitForMessage());
    expectOnlyMessage(QStringLiteral("failed"), QStringLiteral("Connection failed."));
    EXPECT_EQ(appSettings().value(ipAddrKey).toString(), QStringLiteral("10.77.0.2"));
    expectCameraUntouched();
}

} // namespace
