#pragma once
// The sandbox keeps the host's /dev: a daemon step that opens the camera's
// default serial lines ("/dev/ttyS1", "/dev/ttyS3") would reach the host's
// real ports. Inside the sandbox's private mount namespace every /dev/ttyS*
// is covered by /dev/null, so such a step writes nowhere.

namespace windlass_testing {

// Does nothing outside the camera sandbox. Call once, before any test.
void cover_host_serial_ports();

}  // namespace windlass_testing
