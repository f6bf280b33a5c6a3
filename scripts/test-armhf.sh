#!/bin/bash
# Installs what is missing, builds the camera side (device library, daemon,
# stand-ins and their tests) for the camera's 32-bit ARM with Debian's armhf
# cross compiler, and runs its tests under the emulator qemu-arm. Each test
# runs in the camera sandbox as natively; there, every ARM program a test
# starts (the daemon, the cipher stand-in) runs under the emulator too,
# through a binfmt_misc registration private to the sandbox: nothing of the
# host changes. Runs as root (namespaces); needs no display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-armhf"
jobs=$(nproc)
# As natively: most cases wait on sockets, serial lines and child programs.
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
# The controller download's line tables (ctest names "LineTable/...") spend
# their time waiting on a serial line that runs at its real bit rate, so
# they run many at a time, apart from the rest.
line_jobs=$((jobs * 5 > 10 ? jobs * 5 : 10))

"$root/scripts/install-deps-armhf.sh"

# Optimised as the camera's build is, under UndefinedBehaviorSanitizer:
# what 32-bit sizes and times do to arithmetic shows here and not in the
# native build. AddressSanitizer stays with the native build, which finds
# the same memory faults in the same code at a fraction of the emulated cost.
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armhf.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMERA_SANITIZE=OFF -DCAMERA_SANITIZE_UNDEFINED=ON \
      -DPELORUS_BUILD_TOOL=OFF -DWINDLASS_BUILD_DEVICE=ON -DCAMERA_BUILD_DEVICE_TESTS=ON \
      -DCAMERA_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"

# What the daemon costs the camera's flash: the daemon alone, built as above
# but without the sanitizer's checks and runtime.
cmake -S "$root" -B "$build-daemon" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armhf.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMERA_SANITIZE=OFF -DCAMERA_SANITIZE_UNDEFINED=OFF \
      -DPELORUS_BUILD_TOOL=OFF -DWINDLASS_BUILD_DEVICE=ON -DCAMERA_BUILD_DEVICE_TESTS=OFF \
      -DCAMERA_BUILD_BENCHMARKS=OFF
cmake --build "$build-daemon" -j "$jobs" --target windlass
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
arm-linux-gnueabihf-strip -o "$stripped" "$build-daemon/device/windlass/windlass"
echo "windlass (armhf, stripped): $(stat -c %s "$stripped") bytes"

ctest --test-dir "$build" --output-on-failure -j "$test_jobs" -E '^LineTable/'
ctest --test-dir "$build" --output-on-failure -j "$line_jobs" -R '^LineTable/'
