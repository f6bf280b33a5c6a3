#pragma once

#include <QPointer>

#include <string>

class realWindow;

// The work behind START UPGRADE. Runs on its own detached thread with copies
// of the camera address (UTF-8, as typed) and of the package path (local
// 8-bit encoding) taken when the button was pressed. It never touches the
// window: everything it reports goes through tasks posted with postUiTask,
// each of which checks the guarded window first. It must post
// reenableStartButton exactly once, on every way out.
void upgradeWorker(std::string address, std::string packagePath, QPointer<realWindow> window);

// Posts the task that enables START UPGRADE again on the window, if it still
// exists when the task runs.
void reenableStartButton(QPointer<realWindow> window);
