#!/bin/bash
# The benchmark: each figure of the transfer, the controller download, the
# unpack, the signature check and the daemon's memory beside its reference,
# measured in the same run so that a busy machine weighs on both alike; times
# and rates are medians.
# It is a benchmark, not a test: nothing here passes or fails on a figure.
#
#   scripts/bench.sh [--runs N] [--size-mib N]
#
# --size-mib is the transfer's package size (default 64); the unpack runs at
# 64 and 256 MiB, the signature check over 256 MiB in 4 files, the memory at
# 8, 64 and 256 MiB. Everything runs in the camera sandbox; the veth link and
# the camera's network namespace are made there and vanish with it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A build of its own, optimised, apart from the test and run builds.
build="$root/build-bench"
runs=5
size_mib=64
while [[ $# -gt 0 ]]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --size-mib) size_mib="$2"; shift 2 ;;
        *) echo "usage: scripts/bench.sh [--runs N] [--size-mib N]" >&2; exit 2 ;;
    esac
done

# The reference tools, and GNU time for the cipher stand-in's memory.
"$root/scripts/install-deps.sh" openssl pigz time

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCAMERA_SANITIZE=OFF -DPELORUS_BUILD_TOOL=ON \
    -DWINDLASS_BUILD_DEVICE=ON -DCAMERA_BUILD_DEVICE_TESTS=OFF -DCAMERA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target firmware_sender_benchmark mcu_download_bench windlass_bench >/dev/null

sandbox="$build/camera-sim/camera-sandbox"
echo "machine: $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== transfer (the stop-and-wait bound: a ping-pong of one 2054-byte frame and a 2-byte answer)"
"$sandbox" "$build/tool/firmware_sender_benchmark" --size-mib "$size_mib" --runs "$runs"

echo "== controller download (64 KiB at 115200 and 57600 bit/s, on a bootloader stand-in at the line's speed)"
"$sandbox" "$build/device/windlass/mcu_download_bench" 64 115200
"$sandbox" "$build/device/windlass/mcu_download_bench" 64 57600

echo "== unpack, signature check, memory"
"$sandbox" "$build/device/windlass/windlass_bench" --runs "$runs"
