#pragma once

#include <QPointer>

#include <chrono>
#include <string>

class realWindow;

// The jobs of the upgrade window. Each runs on a thread of its own with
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

// Start the jobs above, each on a thread of its own beside any job that still
// runs. The threads are the program's, joined once their jobs have ended.
// When no thread can be started the job's failure is reported as if the job
// itself had failed.
void startUpgradeJob(std::string address, std::string packagePath, QPointer<realWindow> window);
void startEnableDowngradeJob(std::string address, QPointer<realWindow> window);
void startDisableDowngradeJob(std::string address, QPointer<realWindow> window);

// For the end of the program, while the application object still exists:
// waits at most timeout for the running jobs and joins the threads of those
// that have ended. True when none runs any more. A job that runs on reports
// nothing once the application has gone: its tasks find no scheduler.
bool waitForRunningJobs(std::chrono::milliseconds timeout);
// Jobs started and not yet ended.
int runningJobs();

// Posts the task that enables START UPGRADE again on the window, if it still
// exists when the task runs.
void reenableStartButton(QPointer<realWindow> window);
