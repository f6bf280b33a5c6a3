// The program as an operator closes it while its upgrade job still runs: its
// own window and its own end, driven through the window's buttons. Started by
// the closing tests inside the camera sandbox:
//
//   closing_runner transfer <package> <address> <closed-mark>
//   closing_runner unpack   <package> <address> <closed-mark> <go-file>
//
// It stores the stand-in camera's password, starts an upgrade of package on
// the camera at address and closes the window with its close button once
// the transfer has begun (the bar has moved) or once go-file exists. Right
// before it closes it chooses the file "<package>.last", which the settings
// must keep, and writes closed-mark. Its exit status is the program's own;
// 3 when the moment to close never came.
#include "ctitlebar.h"
#include "ctopwidget.h"
#include "mainwidgetin.h"
#include "program_end.h"
#include "realwindow.h"
#include "settings.h"

#include "ui_realwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "closing_camera.h"

int main(int argc, char *argv[])
{
    if (argc < 5)
        return 2;
    const std::string mode = argv[1];
    const QString package = QString::fromLocal8Bit(argv[2]);
    const QString address = QString::fromLocal8Bit(argv[3]);
    const std::string closedMark = argv[4];
    const QString goFile = argc > 5 ? QString::fromLocal8Bit(argv[5]) : QString();
    if (!storeCameraRootPassword(closingtest::kCameraPassword))
        return 4;

    QApplication app(argc, argv);
    int result;
    {
        mainWidgetIN window;
        window.show();
        realWindow *upgrade = window.panel()->upgradeWindow;
        QPushButton *close = window.panel()->findChild<CTitleBar *>()->findChild<QPushButton *>("btnClose");
        QString choice = package;
        upgrade->setFileChooser([&choice](QWidget *, const QString &, const QString &, const QString &) {
            return choice;
        });
        upgrade->ui->lineEdit_2->setText(address);
        QTest::mouseClick(upgrade->ui->pushButton_2, Qt::LeftButton);
        QTest::mouseClick(upgrade->ui->pushButton_3, Qt::LeftButton);

        QElapsedTimer waited;
        waited.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const bool due = mode == "transfer" ? upgrade->ui->progressBar->value() > 0 : QFile::exists(goFile);
            if (!due) {
                if (waited.elapsed() > 30000) {
                    std::fprintf(stderr, "closing_runner: the moment to close never came\n");
                    std::fflush(stderr);
                    std::_Exit(3);
                }
                return;
            }
            poll.stop();
            choice = package + QStringLiteral(".last");
            QTest::mouseClick(upgrade->ui->pushButton_2, Qt::LeftButton);
            std::ofstream(closedMark) << "closed\n";
            QTest::mouseClick(close, Qt::LeftButton);
        });
        poll.start(10);
        result = app.exec();
    }
    finishJobsOrExit(result);
    return result;
}
