#pragma once

class QWidget;

// Window services that only the desktop's window manager can give a window
// without a system frame. One implementation per platform; callers never see
// which one they got.
namespace platform {

// Lets the compositor keep drawing the shadow and the snap animations of a
// frame-less top-level window. Best effort: a failure changes nothing the
// operator relies on, and platforms without such a service do nothing.
void extendFrameIntoClientArea(QWidget *window);

// Keeps the top-level window above all ordinary windows (onTop true) or puts
// it back into the normal stacking (onTop false). Position and size stay.
void setWindowOnTop(QWidget *window, bool onTop);

} // namespace platform
