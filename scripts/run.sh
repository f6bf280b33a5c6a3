#!/bin/bash
# Installs what is missing, builds, and runs the system on this machine: a
# simulated camera and Pelorus in front of it.
#
#   scripts/run.sh [--camera-version V] [--package-version V]
#
# The camera (see camera-sim/camera/simulated-camera.in) lives in its own
# mount, PID and network namespaces with the address 192.168.100.100: its
# files on tmpfs, its telnet service over a real login, the daemon Windlass
# and stand-ins for its programs, so nothing it does reaches the host. A
# signed sample package is made for it, and Pelorus opens in the camera's
# network with the camera's root password stored in settings of this run
# only; your own Pelorus settings stay untouched.
#
# Without a display (no DISPLAY or WAYLAND_DISPLAY) Pelorus serves its window
# over VNC (Qt's VNC platform) on 127.0.0.1:5900 of this machine. Or give it a
# virtual X server: xvfb-run -a scripts/run.sh
#
# Closing the window or Ctrl-C stops everything; nothing is left behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A build of its own, optimised, apart from the test builds.
build="$root/build-run"
camera_version=1.0.100
package_version=1.0.101
while [[ $# -gt 0 ]]; do
    case "$1" in
        --camera-version) camera_version="$2"; shift 2 ;;
        --package-version) package_version="$2"; shift 2 ;;
        *) echo "usage: scripts/run.sh [--camera-version V] [--package-version V]" >&2; exit 2 ;;
    esac
done

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORUS_BUILD_TOOL=ON -DWINDLASS_BUILD_DEVICE=ON \
    >/dev/null
cmake --build "$build" -j "$(nproc)" --target pelorus windlass simulated-camera

bin="$build/camera-sim/bin"
run=$(mktemp -d /tmp/pelorus-run.XXXXXX)
camera=
camera_init=
bridge=
pelorus=
stop() {
    trap - EXIT INT TERM
    set +e
    [[ -n "$pelorus" ]] && kill "$pelorus" 2>/dev/null
    [[ -n "$bridge" ]] && kill "$bridge" 2>/dev/null
    # The camera's first process ends on TERM, and everything in its
    # namespaces with it.
    [[ -n "$camera_init" ]] && kill -TERM "$camera_init" 2>/dev/null
    [[ -n "$camera" ]] && wait "$camera" 2>/dev/null
    rm -rf "$run"
}
trap stop EXIT
trap 'exit 130' INT TERM

# The camera's secrets for this run: a root password of 15 letters and
# digits, and the key pair that signs its packages.
(umask 077
 head -c 512 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9' | cut -c 1-15 >"$run/root-password"
 "$bin/corbel" genkey "$run/signing-private.pem" "$run/signing-public.pem" >/dev/null)

"$build/camera-sim/simulated-camera" --version "$camera_version" --password-file "$run/root-password" \
    --public-key "$run/signing-public.pem" >"$run/camera.out" 2>&1 &
camera=$!
for _ in $(seq 100); do
    grep -q '^camera ready' "$run/camera.out" 2>/dev/null && break
    kill -0 "$camera" 2>/dev/null || { cat "$run/camera.out" >&2; exit 1; }
    sleep 0.1
done
grep -q '^camera ready' "$run/camera.out" || { cat "$run/camera.out" >&2; echo "the camera did not start" >&2; exit 1; }
camera_init=$(pgrep -P "$camera" | head -n 1)
head -n 1 "$run/camera.out"

mkdir -p "$run/packages"
package="$run/packages/WF_PTZ_$package_version.bin"
"$bin/make-sample-package" --key "$run/signing-private.pem" --version "$package_version" "$package"

# Pelorus's settings and key for this run only.
home="$run/home"
mkdir -p "$home/config/cameraControl" "$home/data" "$home/runtime"
chmod 700 "$home/runtime"
printf '[General]\nIPAddr=192.168.100.100\nbinDir=%s\n' "$package" >"$home/config/cameraControl/Pelorus.conf"
pelorus_env=(env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
             XDG_RUNTIME_DIR="$home/runtime")
"${pelorus_env[@]}" "$build/tool/pelorus" --set-camera-password <"$run/root-password" >/dev/null

if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]]; then
    pelorus_env+=(QT_QPA_PLATFORM=vnc:size=642x640:port=5900)
    "$bin/camera-port-bridge" --netns "/proc/$camera_init/ns/net" --listen 5900 --to 5900 &
    bridge=$!
    echo "No display here: Pelorus serves its window over VNC on 127.0.0.1:5900."
    echo "Point a VNC viewer at it (from another machine: ssh -L 5900:127.0.0.1:5900 this-machine),"
    echo "or run under a virtual X server instead: xvfb-run -a scripts/run.sh"
fi
echo "Package to choose with SELECT FIRMWARE: $package (camera $camera_version, package $package_version)"
echo "The camera's log: $run/camera.out. Close the window or press Ctrl-C to stop."

# Pelorus joins the camera's network only; it keeps this machine's files and
# display. Waited for in the background, so a signal to this script stops
# everything at once.
"${pelorus_env[@]}" nsenter --net="/proc/$camera_init/ns/net" "$build/tool/pelorus" &
pelorus=$!
wait "$pelorus" || true
