/*
 * Implements the upgrade window. A file chooser picks the package, and the address field accepts
 * only private-network addresses and is remembered in the settings. START UPGRADE hands both to a
 * job starter, and the chooser and the starter are replaceable function objects. The constructor
 * also publishes a UI task scheduler and sets realWindowInstance. Through that pointer,
 * postProgress queues progress updates from any thread onto the GUI.
 */
#include "realwindow.h"

#include "settings.h"
#include "styles.h"
#include "uitaskscheduler.h"
#include "upgrade_job.h"

#include "ui_realwindow.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

// Set at the end of the constructor; the task queued by postProgress reads it to find the window.
realWindow *realWindowInstance = nullptr;

namespace {

// Cameras are only ever on private networks: 10.x.x.x, 192.168.x.x and
// 172.16.x.x to 172.31.x.x. Each further field is one to three digits.
const QString privateAddressPattern = QStringLiteral(
    "10(\\.[0-9]{1,3}){3}"
    "|192\\.168(\\.[0-9]{1,3}){2}"
    "|172\\.(1[6-9]|2[0-9]|3[01])(\\.[0-9]{1,3}){2}");

} // namespace

realWindow::realWindow(QWidget *parent)
    : QWidget(parent), ui(new Ui::realWindow),
      chooseFile([](QWidget *p, const QString &caption, const QString &dir, const QString &filter) {
          return QFileDialog::getOpenFileName(p, caption, dir, filter);
      }),
      startJob(startUpgradeJob)
{
    ui->setupUi(this);
    setStyleSheet(upgradeWindowStyle);
    ui->label->setStyleSheet(labelStyle);
    ui->label_2->setStyleSheet(labelStyle);
    ui->label_4->setStyleSheet(labelStyle);
    ui->lineEdit->setStyleSheet(editStyle);
    ui->lineEdit_2->setStyleSheet(editStyle);
    ui->pushButton_2->setStyleSheet(greenButtonStyle);
    ui->pushButton_3->setStyleSheet(QString(greenButtonStyle) + startButtonDisabledRule);
    ui->progressBar->setStyleSheet(progressStyle);
    ui->label_3->setStyleSheet(logoStyle);

    ui->progressBar->setTextVisible(false);
    ui->label_4->setText(QString::number(0) + QLatin1Char('%'));

    // Parented to the application object rather than the window, so it is not deleted along with
    // the window.
    auto *scheduler = new UiTaskScheduler(QCoreApplication::instance());
    publishUiTaskScheduler(scheduler);

    // anchoredPattern makes the whole text match; partial input such as "192.168.1" still passes
    // as intermediate, so the field can grow.
    ui->lineEdit_2->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QRegularExpression::anchoredPattern(privateAddressPattern)), this));
    ui->lineEdit_2->setText(appSettings().value(ipAddrKey, defaultCameraAddress).toString());

    realWindowInstance = this;
}

realWindow::~realWindow()
{
    // Cleared only if no later window has taken the pointer over.
    if (realWindowInstance == this)
        realWindowInstance = nullptr;
    delete ui;
}

void realWindow::setFileChooser(FileChooser chooser)
{
    chooseFile = std::move(chooser);
}

void realWindow::setJobStarter(JobStarter starter)
{
    startJob = std::move(starter);
}

void realWindow::on_pushButton_2_clicked()
{
    const QString path = chooseFile(nullptr, tr("Select a firmware to upgrade"), lastPackagePath(),
                                    tr("Firmware Files (*.bin);;All Files (*)"));
    // Cancel gives an empty path and leaves the field, the settings and the button as they were.
    if (path.isEmpty())
        return;
    appSettings().setValue(binDirKey, path);
    firmwarePath = path;
    ui->lineEdit->setText(path);
    ui->pushButton_3->setEnabled(true);
}

void realWindow::on_pushButton_3_clicked()
{
    if (firmwarePath.isEmpty())
        return;
    // Whatever is in the field, even a partial address the validator still
    // lets grow; the job reports what it cannot reach.
    std::string address = ui->lineEdit_2->text().toUtf8().toStdString();
    // Disabled before the job starts so a second click cannot start another; the QPointer lets the
    // job notice if the window is gone.
    ui->pushButton_3->setEnabled(false);
    appSettings().setValue(ipAddrKey, QString::fromStdString(address));
    startJob(std::move(address), firmwarePath.toUtf8().toStdString(), QPointer<realWindow>(this));
}

void realWindow::on_pushButton_clicked()
{
    std::string address = ui->lineEdit_2->text().toUtf8().toStdString();
    appSettings().setValue(ipAddrKey, QString::fromStdString(address));
    startEnableDowngradeJob(std::move(address), QPointer<realWindow>(this));
}

void realWindow::on_pushButton_4_clicked()
{
    std::string address = ui->lineEdit_2->text().toUtf8().toStdString();
    appSettings().setValue(ipAddrKey, QString::fromStdString(address));
    startDisableDowngradeJob(std::move(address), QPointer<realWindow>(this));
}

void realWindow::updateProgress(int percent)
{
    // QProgressBar ignores values outside its range; the label shows them anyway.
    ui->progressBar->setValue(percent);
    // repaint() paints at once instead of waiting for the event loop.
    ui->progressBar->repaint();
    ui->label_4->setText(QString::number(percent) + QLatin1Char('%'));
}

void postProgress(int percent)
{
    postUiTask(0, [percent] {
        // Checked when the task runs, not when it is posted, so progress for a window destroyed in
        // between is dropped.
        if (realWindowInstance)
            realWindowInstance->updateProgress(percent);
    });
}
