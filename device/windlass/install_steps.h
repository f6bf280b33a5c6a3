#pragma once
// Steps that every install shares, whichever entry began it (a TCP transfer
// or an "upgrade_start" request) and whether a package is installed on its
// own or as a sub-package of a list: the verification, the controller
// download and the reboot.

#include <string>
#include <vector>

// The list check (every payload file against its signature), then the chip
// check of a system-on-chip package.
bool package_verified(int type, const std::vector<std::string>& files);

// Downloads the controller image for `type` when `files`, the list of the
// package that has just passed verification, carries it; an image some
// earlier package left is never sent. With `reboot`, a successful download
// ends with "reboot -d 4".
void download_listed_image(bool reboot, int type, const std::vector<std::string>& files);

// The microcontroller's reboot command, then "reboot -d 2", the whole of it
// marked as commanded (see g_reboot_commanded) before its first command.
void reboot_camera();

// Whether the daemon has commanded a reboot; logs that `package` is then not
// installed.
bool reboot_pending(const std::string& package);
