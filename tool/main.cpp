#include "mainwidgetin.h"
#include "program_end.h"
#include "settings.h"

#include "platform/console.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>

#include <cstring>
#include <iostream>
#include <string>

namespace {

// "pelorus --set-camera-password" reads the camera's root password from the
// first line of standard input and stores it in protected form in the
// current user's settings. Standard input, not the command line, so the
// password never shows in process lists or shell history.
// Pelorus is a window program: its lines reach the command prompt it was
// started from only through that prompt's console, and the exit status
// tells a script whether the password was stored (0) or not.
int storePasswordFromInput(int argc, char *argv[])
{
    platform::useStartingConsole();
    QCoreApplication app(argc, argv);
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        std::cerr << "No password on standard input; nothing stored." << std::endl;
        return 2;
    }
    if (!storeCameraRootPassword(password)) {
        std::cerr << "The camera root password could not be stored." << std::endl;
        return 1;
    }
    std::cout << "Camera root password stored." << std::endl;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--set-camera-password") == 0)
        return storePasswordFromInput(argc, argv);

    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    // Use fractional scale factors (125 %, 150 %) as they are.
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    QApplication app(argc, argv);
    QFont font = QApplication::font();
    // SimHei, the Chinese "black" sans-serif face; Qt falls back where it is missing.
    font.setFamily(QString::fromUtf8("\xE9\xBB\x91\xE4\xBD\x93"));
    QApplication::setFont(font);

    int result;
    {
        mainWidgetIN window;
        window.show();
        result = app.exec();
    }
    finishJobsOrExit(result);
    return result;
}
