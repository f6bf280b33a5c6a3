#pragma once
// The two steps every system-on-chip install shares: stopping the processes
// that other camera programs registered, and moving the unpacked files from
// "/var/" into the firmware folder.

#include <string>
#include <vector>

// The installed firmware tree; a package's paths are laid out as they are to
// stand under it.
constexpr const char* kFirmwareFolder = "/customer/tamvel/";

// Moves every listed file but the signature files and the chip-check script
// from "/var/" + R to the firmware folder + "/" + R, creating its folders
// first, then runs `sync` once. An entry whose R would climb out of the
// firmware folder is left alone; a file that cannot be moved stays where it
// is. Always 0.
int over_ride_file(std::vector<std::string>& list);

// Runs `killall` with each registered process name, in registration order. A
// failing `killall` is not noticed. Always 0.
int kill_process();
