#include "platform/window.h"

#include <QWidget>

namespace platform {

void extendFrameIntoClientArea(QWidget *)
{
    // X11 and Wayland compositors draw nothing around a frame-less window;
    // there is no frame to extend.
}

void setWindowOnTop(QWidget *window, bool onTop)
{
    if (!window || window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop)
        return;
    // Changing the flags of a shown top-level window re-creates its native
    // window hidden; show it again in the state it had.
    const bool wasVisible = window->isVisible();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
    if (wasVisible)
        window->show();
}

} // namespace platform
