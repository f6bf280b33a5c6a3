#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>

namespace Ui {
class realWindow;
}

// The working area of the tool: camera address, package choice, START
// UPGRADE, progress bar and percentage, logo.
class realWindow : public QWidget
{
    Q_OBJECT
public:
    // Opens the file dialog: (parent, caption, start path, filter) -> chosen
    // path, empty when cancelled.
    using FileChooser =
        std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;
    // Starts a job on its own thread: (address, package path, window).
    using JobStarter = std::function<void(std::string, std::string, QPointer<realWindow>)>;

    explicit realWindow(QWidget *parent = nullptr);
    ~realWindow() override;

    // GUI thread only. Values outside 0..100 leave the bar where it was but
    // still show in the percentage.
    void updateProgress(int percent);

    // Replace the file dialog and the job start, for tests.
    void setFileChooser(FileChooser chooser);
    void setJobStarter(JobStarter starter);

    // The form; jobs reach START UPGRADE (pushButton_3) through it, from GUI
    // tasks only.
    Ui::realWindow *ui;

private slots:
    // on_pushButton_clicked and on_pushButton_4_clicked start the
    // enable-downgrade and disable-downgrade jobs for the address in the
    // field. The form has no controls of these names, so nothing in the
    // window calls them.
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();
    void on_pushButton_3_clicked();
    void on_pushButton_4_clicked();

private:
    // The package file chosen last; written on the GUI thread only, and a
    // running job works on its own copy.
    QString firmwarePath;
    FileChooser chooseFile;
    JobStarter startJob;
};

// The live upgrade window, or null. GUI thread only.
extern realWindow *realWindowInstance;

// Any thread: shows percent on the window that exists when the task runs.
void postProgress(int percent);
