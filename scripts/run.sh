#!/bin/bash
# Installs what is missing, builds, and runs the system on this machine: the
# camera side runs inside the camera sandbox (its own /var, /customer, /config,
# /run and /tmp on tmpfs, its own network, stand-ins for the camera's
# programs), so nothing it does reaches the host.
#
# For now that is the upgrade daemon Windlass listening on TCP port 2688 of
# the sandbox, its log on the sandbox's tmpfs shown as it grows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target windlass cipher

# The camera: its programs in the background, its log followed on the
# console. The first process of the sandbox only ends on signals it handles,
# hence the trap; when it ends, everything in the sandbox ends with it.
camera_log_dir=/tmp/logs
camera_script=$(cat <<SCRIPT
trap 'exit 0' INT TERM
"$build/device/windlass/windlass" -l "$camera_log_dir" &
daemon=\$!
echo "Windlass listens on port 2688 in the camera sandbox; its log: $camera_log_dir/upgrade.log there"
while [ ! -e "$camera_log_dir/upgrade.log" ] && kill -0 \$daemon 2>/dev/null; do sleep 0.1; done
tail -n +1 -F "$camera_log_dir/upgrade.log" 2>/dev/null &
wait \$daemon
SCRIPT
)

"$build/camera-sim/camera-sandbox" bash -c "$camera_script" &
sandbox=$!
camera_init=
for _ in $(seq 50); do
    camera_init=$(pgrep -P "$sandbox" | head -n 1 || true)
    [[ -n "$camera_init" ]] && break
    sleep 0.1
done
trap '[[ -n "$camera_init" ]] && kill -TERM "$camera_init" 2>/dev/null' INT TERM
echo "Stop it with Ctrl-C, or from another shell: kill $$"
while kill -0 "$sandbox" 2>/dev/null; do
    wait "$sandbox" || true
done
