/*
 * Drives a shown realWindow through its generated ui widgets, with the file dialog and the job
 * start replaced by lambdas that only record their arguments, so no dialog opens and no upgrade
 * runs. Each test starts from cleared settings and a fresh window. The choose and typed helpers
 * click the browse button and type into the address field as a user would. The tests check the
 * defaults, the address validator, how the chosen file and the typed address reach the settings
 * and the job starter, and progress and button updates that worker threads post through the UI
 * task scheduler, which take effect only while the window still exists.
 */
#include "realwindow.h"

#include "gui_test_support.h"
#include "settings.h"
#include "uitaskscheduler.h"
#include "upgrade_job.h"

#include "ui_realwindow.h"

#include <QLineEdit>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// One recorded call of the injected file chooser, holding the arguments the window passed to it.
struct ChooserCall {
    QWidget *parent;
    QString caption, dir, filter;
};

// One recorded job start. The window pointer is a QPointer, which Qt sets to null once the window
// is destroyed, so later checks can tell whether it still exists.
struct JobCall {
    std::string address, packagePath;
    QPointer<realWindow> window;
};

class RealWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clearing comes before makeWindow so the window starts from defaults; tests that need
        // stored values set them and call makeWindow again.
        appSettings().clear();
        makeWindow();
    }

    void makeWindow()
    {
        window = std::make_unique<realWindow>();
        // The chooser returns whatever nextChoice holds at that moment; an empty string is treated
        // by the window as a cancelled dialog.
        window->setFileChooser([this](QWidget *parent, const QString &caption, const QString &dir,
                                      const QString &filter) {
            chooserCalls.push_back({parent, caption, dir, filter});
            return nextChoice;
        });
        // Only records the call. No job runs, so tests call reenableStartButton themselves to
        // stand in for the job's end.
        window->setJobStarter([this](std::string address, std::string path, QPointer<realWindow> w) {
            jobCalls.push_back({std::move(address), std::move(path), std::move(w)});
        });
        window->resize(642, 592);
        window->show();
    }

    void choose(const QString &path)
    {
        // Set before the click because the chooser lambda reads it during the click.
        nextChoice = path;
        QTest::mouseClick(window->ui->pushButton_2, Qt::LeftButton);
    }

    // Clears the field and types the keys one at a time, so the validator judges each keystroke;
    // the result is what the field kept.
    QString typed(const QString &keys)
    {
        QLineEdit *edit = window->ui->lineEdit_2;
        edit->clear();
        edit->setFocus();
        QTest::keyClicks(edit, keys);
        return edit->text();
    }

    std::unique_ptr<realWindow> window;
    QString nextChoice;
    std::vector<ChooserCall> chooserCalls;
    std::vector<JobCall> jobCalls;
};

TEST_F(RealWindowTest, FirstStartShowsTheDefaultAddressAndNoProgress)
{
    Ui::realWindow *ui = window->ui;
    EXPECT_EQ(ui->lineEdit_2->text(), QStringLiteral("192.168.100.100"));
    EXPECT_TRUE(ui->lineEdit->isReadOnly());
    EXPECT_TRUE(ui->lineEdit->text().isEmpty());
    EXPECT_FALSE(ui->pushButton_3->isEnabled());
    EXPECT_TRUE(ui->pushButton_2->isEnabled());
    EXPECT_EQ(ui->progressBar->value(), 0);
    EXPECT_EQ(ui->progressBar->minimum(), 0);
    EXPECT_EQ(ui->progressBar->maximum(), 100);
    EXPECT_FALSE(ui->progressBar->isTextVisible());
    EXPECT_EQ(ui->label_4->text(), QStringLiteral("0%"));
    EXPECT_FALSE(ui->label_3->pixmap(Qt::ReturnByValue).isNull()) << "logo from the resource bundle";
    EXPECT_EQ(ui->label_3->pixmap(Qt::ReturnByValue).size(), QSize(121, 94));
    EXPECT_EQ(realWindowInstance, window.get());
    EXPECT_NE(currentUiTaskScheduler(), nullptr);
    // The scheduler's parent is the application rather than the window.
    EXPECT_EQ(currentUiTaskScheduler()->parent(), QCoreApplication::instance());
}

TEST_F(RealWindowTest, AddressFieldIsFilledFromTheSettings)
{
    appSettings().setValue(ipAddrKey, QStringLiteral("172.20.0.7"));
    makeWindow();
    EXPECT_EQ(window->ui->lineEdit_2->text(), QStringLiteral("172.20.0.7"));
}

// A refused key leaves the field unchanged, but later keys are still tried. For "11" the second 1
// is refused, because no allowed prefix starts with 11. For "172.15" and "172.32" the final digit
// is refused, because the second field must stay within 16 to 31. For "10.1.1.1.1" the fifth dot
// is refused and the last 1 joins the fourth field.
TEST_F(RealWindowTest, OnlyPrivateAddressesCanBeTyped)
{
    struct Case {
        const char *keys;
        const char *result; // what the field holds afterwards
    };
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"10.0.0.1", "10.0.0.1"},
        {"172.16.5.9", "172.16.5.9"},
        {"172.31.255.255", "172.31.255.255"},
        {"10.999.0.0", "10.999.0.0"},    // fields are not limited to 255
        {"192.168.1", "192.168.1"},      // can still grow into an address
        {"a", ""},
        {"11", "1"},
        {"172.15", "172.1"},
        {"172.32", "172.3"},
        {"192.169", "192.16"},
        {"8.8.8.8", ""},
        {"10.1.1.1.", "10.1.1.1"},
        {"10.1.1.1.1", "10.1.1.11"}, // the fifth dot is refused, the digit is not
        {"10.1234.0.0", "10.123.0.0"},
        {"10.0.0.1 ", "10.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(typed(QString::fromLatin1(c.keys)), QString::fromLatin1(c.result));
    }
}

TEST_F(RealWindowTest, ChoosingAFileEnablesStartAndIsRemembered)
{
    // An empty choice acts as a cancelled dialog.
    choose(QString());
    ASSERT_EQ(chooserCalls.size(), 1u);
    EXPECT_EQ(chooserCalls[0].parent, nullptr);
    EXPECT_EQ(chooserCalls[0].caption, QStringLiteral("Select a firmware to upgrade"));
    // With no binDirKey stored yet, the dialog opens on the desktop.
    EXPECT_EQ(chooserCalls[0].dir, QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    EXPECT_EQ(chooserCalls[0].filter, QStringLiteral("Firmware Files (*.bin);;All Files (*)"));
    // Cancelled: nothing changes.
    EXPECT_FALSE(window->ui->pushButton_3->isEnabled());
    EXPECT_TRUE(window->ui->lineEdit->text().isEmpty());
    EXPECT_FALSE(appSettings().contains(binDirKey));

    // A folder with letters outside ASCII, as in many user profiles.
    const std::string utf8Path = "/srv/Jos\xC3\xA9 M\xC3\xBCller/WF_Z5_V1.0.120.bin";
    const QString path = QString::fromUtf8(utf8Path.c_str());
    choose(path);
    EXPECT_TRUE(window->ui->pushButton_3->isEnabled());
    EXPECT_EQ(window->ui->lineEdit->text(), path);
    EXPECT_EQ(appSettings().value(binDirKey).toString(), path);

    choose(QString());
    // Three calls: the cancel, the chosen path and this second cancel.
    ASSERT_EQ(chooserCalls.size(), 3u);
    EXPECT_EQ(chooserCalls[2].dir, path) << "the next dialog opens on the last file";
    EXPECT_EQ(window->ui->lineEdit->text(), path);
}

TEST_F(RealWindowTest, StartHandsTheJobCopiesAndWaitsForIt)
{
    // A folder with letters outside ASCII, as in many user profiles.
    const std::string utf8Path = "/srv/Jos\xC3\xA9 M\xC3\xBCller/WF_Z5_V1.0.120.bin";
    const QString path = QString::fromUtf8(utf8Path.c_str());
    choose(path);
    // A partial address is accepted by the field and passed on unchanged; START also stores it
    // under ipAddrKey.
    typed(QStringLiteral("192.168.1"));
    QTest::mouseClick(window->ui->pushButton_3, Qt::LeftButton);

    ASSERT_EQ(jobCalls.size(), 1u);
    EXPECT_EQ(jobCalls[0].address, "192.168.1") << "passed on as typed";
    EXPECT_EQ(jobCalls[0].packagePath, utf8Path);
    EXPECT_EQ(jobCalls[0].window.data(), window.get());
    EXPECT_FALSE(window->ui->pushButton_3->isEnabled());
    EXPECT_EQ(appSettings().value(ipAddrKey).toString(), QStringLiteral("192.168.1"));

    // A disabled button takes no second click.
    QTest::mouseClick(window->ui->pushButton_3, Qt::LeftButton);
    EXPECT_EQ(jobCalls.size(), 1u);

    // Choosing another file while the job runs enables START again; the
    // running job keeps its own copy.
    choose(QStringLiteral("/srv/firmware/other.bin"));
    EXPECT_TRUE(window->ui->pushButton_3->isEnabled());
    EXPECT_EQ(jobCalls[0].packagePath, utf8Path);

    // The job's end hands the button back through the scheduler.
    window->ui->pushButton_3->setEnabled(false);
    // Runs on another thread, so the re-enable has to travel through the scheduler;
    // processEventsUntil runs the event loop until the posted task has applied it.
    std::thread([w = jobCalls[0].window] { reenableStartButton(w); }).join();
    EXPECT_TRUE(processEventsUntil([&] { return window->ui->pushButton_3->isEnabled(); }));
}

TEST_F(RealWindowTest, StartWithoutAChosenFileDoesNothing)
{
    // Invoking the slot directly bypasses the disabled button, so this shows that the slot itself
    // refuses to start without a chosen file.
    QMetaObject::invokeMethod(window.get(), "on_pushButton_3_clicked");
    EXPECT_TRUE(jobCalls.empty());
    EXPECT_FALSE(appSettings().contains(ipAddrKey));
}

TEST_F(RealWindowTest, ProgressShowsInBarAndPercentage)
{
    struct Case {
        int percent;
        int bar;
        const char *label;
    };
    // Out-of-range values leave the bar at its last value while the label shows the raw number.
    // After 100, both 150 and -5 keep the bar at 100; 64 then moves it again.
    const Case cases[] = {
        {0, 0, "0%"}, {37, 37, "37%"}, {100, 100, "100%"},
        {150, 100, "150%"}, // out of range: the bar keeps its value
        {-5, 100, "-5%"},
        {64, 64, "64%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.percent);
        window->updateProgress(c.percent);
        EXPECT_EQ(window->ui->progressBar->value(), c.bar);
        EXPECT_EQ(window->ui->label_4->text(), QString::fromLatin1(c.label));
    }
}

TEST_F(RealWindowTest, ProgressFromAWorkerReachesTheLiveWindowOnly)
{
    // The two posts are applied in order, so the label ends on the later value.
    std::thread([] {
        postProgress(12);
        postProgress(37);
    }).join();
    EXPECT_TRUE(processEventsUntil([&] { return window->ui->label_4->text() == QStringLiteral("37%"); }));
    EXPECT_EQ(window->ui->progressBar->value(), 37);

    // Tasks that run after the window is gone change nothing and touch nothing.
    QPointer<realWindow> guard(window.get());
    // A progress post and a re-enable are queued while the window is alive and run only after
    // reset has destroyed it; they must find no window and touch nothing.
    std::thread([] { postProgress(80); }).join();
    std::thread([guard] { reenableStartButton(guard); }).join();
    window.reset();
    EXPECT_EQ(realWindowInstance, nullptr);
    // The condition never holds, so the event loop runs for the whole short limit and the queued
    // tasks get their chance to run.
    processEventsUntil([] { return false; }, 50);
    EXPECT_TRUE(guard.isNull());
}

} // namespace
