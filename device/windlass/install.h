#pragma once
// The install pipeline: a firmware package that lies on the camera is
// decrypted, unpacked, verified and installed by its type, and the camera is
// restarted. Two entries run it, after a TCP transfer and on an IPC request,
// and only one install of either kind runs at a time: both use the same
// working files under "/var/" and the same upgrade state. Each install acts
// only on what its own package brought: it starts by withdrawing the previous
// install's verification and removing the files and folders that earlier
// unpacks left under "/var/", and it removes those of a package that fails
// verification.
// Once a reboot has been commanded, no install starts.

// The install after a complete TCP transfer, on the receive server's thread.
// It waits for an install begun by an IPC request to end first. Verified
// system-on-chip files are moved into the firmware folder and the camera
// reboots ("reboot -d 2"); a controller image is downloaded and the
// download reboots it ("reboot -d 4"); a list package is installed and the
// camera reboots whatever came of it. A package that fails verification is
// not installed and nothing reboots; nor is a package that arrives once a
// reboot was commanded. 0 once installed, -1 when it was not.
int install_received_package(const char* package);

// Body of the install thread of an accepted "upgrade_start": `path` is a
// malloc'd NUL-terminated copy of the package path, released here. Records
// its progress in the upgrade state, reboots by itself when g_query_restart
// is 0 (its state final before that reboot is marked as commanded), and
// clears `decompressing` last. Null.
void* decompress_upgrade(void* path);

// Body of the reboot thread of an "upgrade_finish": after 3 s and once no
// install runs, stops the registered processes, moves the files of the last
// IPC install when they passed verification and no install has started
// since, and reboots. Null.
void* thread_reboot(void* arg);
