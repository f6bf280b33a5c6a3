#!/bin/bash
# Installs what is missing, builds everything and runs the whole test suite.
# The normal build runs the tool's tests, the stand-ins' and the end-to-end
# tests (tool, simulated camera and daemon together); the device side's unit
# tests run in a second build, under AddressSanitizer and
# UndefinedBehaviorSanitizer. The daemon's tests create namespaces, so this
# runs as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Most test cases wait on sockets, child programs and time-outs rather than
# compute, so run more of them at once than there are cores.
test_jobs=$((jobs * 2 > 4 ? jobs * 2 : 4))
# The controller download's line tables (ctest names "LineTable/...") spend
# their time waiting on a serial line that runs at its real bit rate, so
# they run many at a time, apart from the rest.
line_jobs=$((jobs * 5 > 10 ? jobs * 5 : 10))

"$root/scripts/install-deps.sh"

export QT_QPA_PLATFORM=offscreen

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Debug \
      -DCAMERA_SANITIZE=OFF -DPELORUS_BUILD_TOOL=ON -DWINDLASS_BUILD_DEVICE=ON -DCAMERA_BUILD_DEVICE_TESTS=OFF
cmake --build "$root/build" -j "$jobs"
ctest --test-dir "$root/build" --output-on-failure -j "$test_jobs"

cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug \
      -DCAMERA_SANITIZE=ON -DPELORUS_BUILD_TOOL=OFF -DWINDLASS_BUILD_DEVICE=ON -DCAMERA_BUILD_DEVICE_TESTS=ON \
      -DCAMERA_BUILD_BENCHMARKS=OFF
cmake --build "$root/build-asan" -j "$jobs"
ctest --test-dir "$root/build-asan" --output-on-failure -j "$test_jobs" -E '^LineTable/'
ctest --test-dir "$root/build-asan" --output-on-failure -j "$line_jobs" -R '^LineTable/'
