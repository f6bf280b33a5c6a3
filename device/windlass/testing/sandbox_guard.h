#pragma once
// The daemon's code under test runs `reboot`, `killall` and `cipher` by name
// and writes under "/var", "/customer" and "/config". Inside the camera
// sandbox those names are the recording stand-ins and those folders are its
// own tmpfs; run straight from a shell on the host, the same test would
// reboot the host and kill its processes. Test and benchmark programs
// therefore refuse to start anywhere else.

namespace windlass_testing {

// The camera sandbox set this process up: its marker is in the environment,
// "/var" is the sandbox's own tmpfs, not the host's folder, and "/tmp" is a
// tmpfs too.
bool inside_camera_sandbox();

// Outside the camera sandbox: says how to run `program` (its `arguments`
// shown after it) and ends the process with status 2.
void refuse_to_run_outside_camera_sandbox(const char* program, const char* arguments = "");

}  // namespace windlass_testing
