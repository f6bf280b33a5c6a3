#include "upgrade_job.h"

#include "realwindow.h"
#include "uitaskscheduler.h"

#include "ui_realwindow.h"

void reenableStartButton(QPointer<realWindow> window)
{
    postUiTask(0, [window] {
        if (window)
            window->ui->pushButton_3->setEnabled(true);
    });
}

void upgradeWorker(std::string address, std::string packagePath, QPointer<realWindow> window)
{
    // The telnet login, version check and transfer are not wired in yet: the
    // job ends at once and hands the button back.
    (void)address;
    (void)packagePath;
    reenableStartButton(window);
}
