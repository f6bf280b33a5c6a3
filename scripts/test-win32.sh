#!/bin/bash
# Builds the Windows side of Pelorus's platform layer and the workers that
# need no Qt (telnet client, version rule, firmware sender) with mingw-w64,
# and runs their tests under wine, on loopback only. Installs what is missing
# first. The build, and the wine prefix the tests run in, live in
# build-win32/ of the checkout; nothing here needs a display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELORUS_WIN32_BUILD:-$root/build-win32}
jobs=$(nproc)
# One wine server carries every test program at once and is the bottleneck:
# sixteen at a time took four times as long as four.
test_jobs=4

"$root/scripts/install-deps-win32.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
      -DPELORUS_BUILD_TOOL=ON -DPELORUS_WITH_QT=OFF -DWINDLASS_BUILD_DEVICE=OFF -DCAMERA_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j "$jobs"

# One wine prefix for the whole run, and one wine server kept up for all the
# test programs rather than one per program. The server's first program
# starts wine's own system programs, which keep that program's output open as
# long as they run: wineboot is that first program here, with its output
# going nowhere, so that no test's output is held open (ctest would wait on
# it to the time-out).
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The prefix is the build's own, so any server still up for it is ours.
mkdir -p "$WINEPREFIX"
wineserver --kill 2>/dev/null || true
wineserver --persistent >/dev/null 2>&1
if [[ ! -d $WINEPREFIX/drive_c ]]; then
    echo "Preparing the wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
else
    wineboot >/dev/null 2>&1
fi
trap 'wineserver --kill || true' EXIT
ctest --test-dir "$build" --output-on-failure -j "$test_jobs"
