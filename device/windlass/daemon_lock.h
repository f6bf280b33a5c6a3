#pragma once
// One daemon at a time owns "/var/": the unpack record and its clean-up, the
// working files and the IPC socket's path. A second one (a start-up script
// run twice, a supervisor that does not know the first is up, an operator
// trying it by hand) would otherwise cut the first's record and remove the
// files it is installing, and take over its IPC socket, before it failed to
// bind the port.
//
// The daemon's claim is an exclusive lock on a file of its own under "/var/",
// which the kernel drops when the process ends however it ends: a daemon that
// was killed (SIGKILL, the out-of-memory killer) never keeps the next one
// from starting. The programs the daemon runs never inherit it, so one that
// outlives a killed daemon does not either.

#include <string>

// The lock file's name directly under "/var/". No package entry can write,
// replace or name it (see the unpacker).
constexpr const char* kDaemonLockName = "upgrade.lock";

// Takes the claim for the rest of the process's life; to be called before
// anything under "/var/" is read or changed, and before the log is opened
// (see the daemon's start). False, with why in `why_not` for the caller to
// log at error level, when another daemon holds it or it cannot be taken:
// the daemon must then end without touching anything of "/var/".
bool take_daemon_lock(std::string& why_not);
