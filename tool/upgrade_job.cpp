#include "upgrade_job.h"

#include "firmware_sender.h"
#include "job_threads.h"
#include "message_dialog.h"
#include "package_unpacker.h"
#include "realwindow.h"
#include "settings.h"
#include "telnet_client.h"
#include "uitaskscheduler.h"
#include "versionrule.h"

#include "ui_realwindow.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

const char kReadCameraVersion[] = "cat /customer/tamvel/config/setting/sys.config";

// Held by a job for its whole run: see the header.
std::mutex jobMutex;

// The threads of every job of the program. Never destroyed: a job still
// running when the program ends (a transfer takes minutes) ends with it,
// after the wait of waitForRunningJobs; no owner's destructor holds up the
// exit or ends the program for a thread it still has.
JobThreads &jobThreads()
{
    static JobThreads *threads = new JobThreads;
    return *threads;
}

// A job must not end the program because a task could not be queued (no
// memory left): the task is lost, the job goes on to its end.
void post(std::function<void()> task)
{
    try {
        postUiTask(0, std::move(task));
    } catch (...) {
        std::cerr << "Error: a message to the window was lost" << std::endl;
    }
}

void postMessage(QPointer<realWindow> window, const QString &title, const QString &text)
{
    post([window, title, text] {
        if (window)
            showMessage(window, title, text);
    });
}

void reportConnectionFailed(QPointer<realWindow> window)
{
    postMessage(window, QStringLiteral("failed"), QStringLiteral("Connection failed."));
}

void reportPackageVersionError(QPointer<realWindow> window)
{
    postMessage(window, QStringLiteral("failed"), QStringLiteral("Read package version error."));
}

void reportCameraVersionError(QPointer<realWindow> window)
{
    postMessage(window, QStringLiteral("failed"), QStringLiteral("Read Camera version error."));
}

void reportProhibited(QPointer<realWindow> window, const QString &text)
{
    postMessage(window, QStringLiteral("failed"), text);
}

// Writes the standard-error line of a job that ends on an exception.
void writeError(const char *what)
{
    std::cerr << "Error: " << what << std::endl;
}

void writeLoginFailed()
{
    std::cout << "telnetClient Login failed" << std::flush;
}

// Logs in with the stored root password. Nothing is tried without one: an
// empty line is never a camera's password, and a failed login tells the
// operator less than this.
std::shared_ptr<telnetClient> connectToCamera(const std::string &address)
{
    const std::string password = cameraRootPassword();
    if (password.empty())
        throw std::invalid_argument(
            "no camera root password is stored (store it with: pelorus --set-camera-password)");
    return std::make_shared<telnetClient>(address, password, onTelnetReceive);
}

// The commands one after another, without waiting for their output. False
// as soon as one of them could not be sent: the rest would not arrive either,
// and a half-sent preparation must not be taken for a prepared camera.
bool sendCommands(telnetClient &client, const std::vector<std::string> &commands)
{
    for (const std::string &command : commands) {
        if (client.send(command) < 0) {
            std::cerr << "Error: a command could not be sent to the camera" << std::endl;
            return false;
        }
    }
    return true;
}

// How an upgrade run ended short of an exception.
enum class Ending {
    Transferred,
    PackageVersionError,
    LoginFailed,
    CameraVersionError,
    Prohibited,
    PreparationNotSent,
    TransferFailed,
};

struct Outcome {
    Ending ending = Ending::Transferred;
    QString prohibitedText;
};

// One upgrade run up to the end of the transfer. The telnet client lives
// until this returns, so the connection closes before the button is handed
// back.
Outcome runUpgrade(const std::string &address, const std::string &packagePath)
{
    std::shared_ptr<telnetClient> client = connectToCamera(address);

    // The login goes on on the client's threads while the package is read.
    const std::string packageText = readpackVersion(packagePath);
    if (packageText.empty())
        return {Ending::PackageVersionError, {}};
    const int P = buildNumberOf(packageText);

    if (client->waitLogin() < 0) {
        writeLoginFailed();
        return {Ending::LoginFailed, {}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // What the shell said after the login is not the answer to our command.
    dumpReceiveBuffer();
    client->send(kReadCameraVersion);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string version = jsonValueFromText(copyReceiveBuffer(), "version");
    if (version.empty())
        return {Ending::CameraVersionError, {}};
    const int D = buildNumberOf(buildTextOf(version));
    std::cout << "dev Version = " << D << std::endl;
    dumpReceiveBuffer();

    const UpgradeVerdict verdict = UpdateAllowed(P, D);
    if (verdict == UpgradeVerdict::Prohibited) {
        return {Ending::Prohibited, QString::fromUtf8(version.data(), static_cast<int>(version.size())) + QStringLiteral(" -> ") +
                                        QString::fromUtf8(packageText.data(), static_cast<int>(packageText.size())) +
                                        QStringLiteral(" is prohibited from updating.")};
    }
    if (verdict == UpgradeVerdict::AllowedWithDowngradePreparation &&
        !sendCommands(*client, downgradePreparationCommands()))
        return {Ending::PreparationNotSent, {}};

    // The sender reports 100 when its loop ends for any reason; the bar only
    // gets there for a package the camera took whole.
    const bool completed = sendFirmware(packagePath, address, [](int percent) {
        if (percent < 100)
            postProgress(percent);
    });
    if (!completed)
        return {Ending::TransferFailed, {}};
    postProgress(100);
    return {};
}

// A downgrade job: log in, send the commands, say how it went. The client is
// kept a second after the last command so the shell can run it before the
// connection closes.
void runDowngradeJob(const std::string &address, const QPointer<realWindow> &window,
                     const std::vector<std::string> &commands, const QString &successText)
{
    try {
        std::lock_guard<std::mutex> oneJob(jobMutex);
        std::shared_ptr<telnetClient> client = connectToCamera(address);
        if (client->waitLogin() < 0) {
            writeLoginFailed();
            reportConnectionFailed(window);
            return;
        }
        if (!sendCommands(*client, commands)) {
            reportConnectionFailed(window);
            return;
        }
        postMessage(window, QStringLiteral("success"), successText);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    } catch (const std::exception &error) {
        // std::invalid_argument from the client (camera unreachable) and
        // anything else (no thread, no memory) alike.
        writeError(error.what());
        reportConnectionFailed(window);
    } catch (...) {
        writeError("unknown failure");
        reportConnectionFailed(window);
    }
}

} // namespace

void reenableStartButton(QPointer<realWindow> window)
{
    post([window] {
        if (window)
            window->ui->pushButton_3->setEnabled(true);
    });
}

void upgradeWorker(std::string address, std::string packagePath, QPointer<realWindow> window)
{
    Outcome outcome;
    try {
        std::lock_guard<std::mutex> oneJob(jobMutex);
        outcome = runUpgrade(address, packagePath);
    } catch (const std::exception &error) {
        // std::invalid_argument is the client that could not connect or a
        // build text without digits; anything else (no thread for the
        // client, no memory) ends the run the same way rather than the
        // program.
        writeError(error.what());
        reportConnectionFailed(window);
        reenableStartButton(window);
        return;
    } catch (...) {
        writeError("unknown failure");
        reportConnectionFailed(window);
        reenableStartButton(window);
        return;
    }

    reenableStartButton(window);
    switch (outcome.ending) {
    case Ending::Transferred:
        break;
    case Ending::PackageVersionError:
        reportPackageVersionError(window);
        break;
    case Ending::CameraVersionError:
        reportCameraVersionError(window);
        break;
    case Ending::Prohibited:
        reportProhibited(window, outcome.prohibitedText);
        break;
    case Ending::LoginFailed:
    case Ending::PreparationNotSent:
        reportConnectionFailed(window);
        break;
    case Ending::TransferFailed:
        postMessage(window, QStringLiteral("failed"), QStringLiteral("Firmware transfer failed."));
        break;
    }
}

void enableDowngradeWorker(std::string address, QPointer<realWindow> window)
{
    runDowngradeJob(address, window, downgradePreparationCommands(),
                    QStringLiteral("Downgrade enabled successfully."));
}

void disableDowngradeWorker(std::string address, QPointer<realWindow> window)
{
    runDowngradeJob(address, window, downgradeUndoCommands(), QStringLiteral("Downgrade disabled successfully."));
}

void startUpgradeJob(std::string address, std::string packagePath, QPointer<realWindow> window)
{
    try {
        jobThreads().start([address = std::move(address), packagePath = std::move(packagePath), window] {
            upgradeWorker(address, packagePath, window);
        });
    } catch (const std::exception &error) {
        writeError(error.what());
        reportConnectionFailed(window);
        reenableStartButton(window);
    }
}

void startEnableDowngradeJob(std::string address, QPointer<realWindow> window)
{
    try {
        jobThreads().start([address = std::move(address), window] { enableDowngradeWorker(address, window); });
    } catch (const std::exception &error) {
        writeError(error.what());
        reportConnectionFailed(window);
    }
}

void startDisableDowngradeJob(std::string address, QPointer<realWindow> window)
{
    try {
        jobThreads().start([address = std::move(address), window] { disableDowngradeWorker(address, window); });
    } catch (const std::exception &error) {
        writeError(error.what());
        reportConnectionFailed(window);
    }
}

bool waitForRunningJobs(std::chrono::milliseconds timeout)
{
    return jobThreads().waitForAll(timeout);
}

int runningJobs()
{
    return jobThreads().running();
}
