#pragma once
// Whether the test runs under a user-mode emulator rather than on its
// processor: the cross build's test run sets CAMERA_EMULATOR to the
// emulator's name. A few checks hit what the emulator itself gets wrong, not
// the code; they are skipped there, with the reason.

#include <cstdlib>

namespace tessera_test {

// The emulator's name, or nullptr when the test runs natively.
inline const char* emulator_name()
{
    return std::getenv("CAMERA_EMULATOR");
}

}  // namespace tessera_test
