#pragma once

#include <QPointer>

#include <string>

class realWindow;

// The jobs of the upgrade window. Each runs on its own detached thread with
// copies of its inputs taken on the GUI thread, never touches the window and
// reports only through tasks posted with postUiTask, each of which checks the
// guarded window first.
//
// Jobs run one at a time: they share the telnet receive text, the helper
// folder of the package reader and the sender's progress, so a job started
// while another runs waits for it before it connects.
//
// The camera's root password comes from the tool's settings. When none is
// stored (or the stored one cannot be unprotected by this user) a job does
// not connect at all: it writes "Error: " and the reason to standard error
// and shows "failed" / "Connection failed.", as for a camera it cannot reach.

// The work behind START UPGRADE: address as typed and package path, both
// UTF-8 (the platform layer's encoding for every path). Posts reenableStartButton exactly once, on every way
// out.
void upgradeWorker(std::string address, std::string packagePath, QPointer<realWindow> window);

// Prepare a camera for a downgrade, or copy the backups of that preparation
// back. They leave START UPGRADE alone and end with "success" only when every
// command went out.
void enableDowngradeWorker(std::string address, QPointer<realWindow> window);
void disableDowngradeWorker(std::string address, QPointer<realWindow> window);

// Start the jobs above on detached threads. When no thread can be started the
// job's failure is reported as if the job itself had failed.
void startUpgradeJob(std::string address, std::string packagePath, QPointer<realWindow> window);
void startEnableDowngradeJob(std::string address, QPointer<realWindow> window);
void startDisableDowngradeJob(std::string address, QPointer<realWindow> window);

// Posts the task that enables START UPGRADE again on the window, if it still
// exists when the task runs.
void reenableStartButton(QPointer<realWindow> window);
