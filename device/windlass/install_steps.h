#pragma once
// Steps that every install shares, whichever entry began it (a TCP transfer
// or an "upgrade_start" request) and whether a package is installed on its
// own or as a sub-package of a list: the verification, the clean-up of what
// was unpacked under "/var/", the controller download and the reboot.

#include <string>
#include <vector>

// The list check (every payload file against its signature), then the chip
// check of a system-on-chip package.
bool package_verified(int type, const std::vector<std::string>& files);

// Notes what an unpack wrote under "/var/" (RAM on the camera), so that the
// next install can remove what is still there.
void note_unpacked(const std::vector<std::string>& files);

// At the start of an install: removes every file that earlier installs
// unpacked and that is still there, except `keep` (the package this install
// is about to open), and forgets them.
void remove_earlier_unpacked(const std::string& keep);

// Removes the listed files, as after a failed verification; what is gone
// already is skipped.
void remove_unpacked(const std::vector<std::string>& files);

// Downloads the controller image for `type` when `files`, the list of the
// package that has just passed verification, carries it; an image some
// earlier package left is never sent. With `reboot`, a successful download
// ends with "reboot -d 4".
void download_listed_image(bool reboot, int type, const std::vector<std::string>& files);

// The microcontroller's reboot command, then "reboot -d 2". No install
// starts after it.
void reboot_camera();

// Whether the daemon has commanded a reboot; logs that `package` is then not
// installed.
bool reboot_pending(const std::string& package);
