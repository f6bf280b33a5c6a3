#include "platform/window.h"

#include <QWidget>

#include <windows.h>
#include <dwmapi.h>

namespace platform {

void extendFrameIntoClientArea(QWidget *window)
{
    if (!window)
        return;
    // One pixel on every side is enough for the desktop window manager to
    // treat the window as framed: it then draws the shadow and snap effects.
    const MARGINS margins = {1, 1, 1, 1};
    DwmExtendFrameIntoClientArea(reinterpret_cast<HWND>(window->winId()), &margins);
}

void setWindowOnTop(QWidget *window, bool onTop)
{
    if (!window)
        return;
    SetWindowPos(reinterpret_cast<HWND>(window->winId()), onTop ? HWND_TOPMOST : HWND_NOTOPMOST,
                 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

} // namespace platform
