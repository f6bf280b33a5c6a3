#!/bin/bash
# Brings the simulated camera up on its own, as the run command does, looks
# at it from inside its network, and stops it: every process it started must
# be gone afterwards.
#
#   simulated_camera_test.sh SIMULATED_CAMERA [READY_WITHIN_SECONDS]
set -uo pipefail
CAMERA=$1
# The camera makes its signing key before it is ready: seconds here, many
# more under the emulator on a busy machine. The test's registration gives
# it what fits inside the test's own time-out.
READY_WITHIN=${2:-60}
# Stopping takes the services down and the sandbox's mounts with them.
STOP_WITHIN=20
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# True while the process runs (a child that ended is a zombie until waited for).
running() { [[ $(ps -o stat= -p "$1" 2>/dev/null) == [!Z]* ]]; }

# True once the process has ended, false when it still runs after $2 seconds.
ended_within() {
    local deadline=$((SECONDS + $2))
    while running "$1"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

out=$(mktemp)
camera=
# Whatever way the test ends, the camera ends with it. It runs in a process
# group of its own; SIGKILL to that group takes the sandbox's runner, whose
# first process inside dies with it, and with that every process of the
# camera's PID namespace.
end_camera() {
    if [[ -n "$camera" ]] && running "$camera"; then
        kill -KILL -- "-$camera" 2>/dev/null
        if ended_within "$camera" "$STOP_WITHIN"; then
            wait "$camera" 2>/dev/null
        else
            echo "FAIL: the camera (process $camera) outlived SIGKILL" >&2
        fi
    fi
    rm -f "$out"
}
trap end_camera EXIT
trap 'exit 1' INT TERM

setsid "$CAMERA" --version 1.0.042 >"$out" 2>&1 &
camera=$!
deadline=$((SECONDS + READY_WITHIN))
until grep -q '^camera ready' "$out"; do
    running "$camera" || break
    ((SECONDS < deadline)) || break
    sleep 0.1
done
if ! grep -q '^camera ready: 192.168.100.100' "$out"; then
    cat "$out" >&2
    running "$camera" && echo "FAIL: not ready within $READY_WITHIN s" >&2 || echo "FAIL: ended before it was ready" >&2
    exit 1
fi
init=$(pgrep -P "$camera" | head -n 1)
inside=$(pgrep --ns "$init" --nslist pid | sort)

# Its network: the camera's address, telnet and the daemon listening there.
listening=$(nsenter --net="/proc/$init/ns/net" ss -ltnH 2>/dev/null | awk '{print $4}' | sort | tr '\n' ' ')
[[ "$listening" == *"192.168.100.100:23 "* ]] || fail "telnet not on the camera's address: $listening"
[[ "$listening" == *":2688 "* ]] || fail "Windlass not listening: $listening"
# Its files, in its own mounts only.
version=$(nsenter --mount="/proc/$init/ns/mnt" cat /customer/tamvel/config/setting/sys.config)
[[ "$version" == *'"version":"1.0.042"'* ]] || fail "sys.config: $version"
nsenter --mount="/proc/$init/ns/mnt" test -s /customer/tamvel/certs/tamvel_update_public.pem || fail "no public key"
nsenter --mount="/proc/$init/ns/mnt" test -s /config/kernel_version || fail "no kernel version"
[[ -e /customer/tamvel/config/setting/sys.config ]] && fail "the camera's files reached the host"
# A check that failed on the daemon shows what it logged; the log lives in
# the camera's own /tmp and goes with it.
if ((failures > 0)); then
    log=$(nsenter --mount="/proc/$init/ns/mnt" tail -c 16384 /tmp/logs/upgrade.log 2>&1)
    echo "---- the end of Windlass's log in the camera:" >&2
    echo "${log:-(empty so far: it is written out every 3 s)}" >&2
fi

# Stopped as its user stops it: TERM to its first process.
kill -TERM "$init"
if ended_within "$camera" "$STOP_WITHIN"; then
    wait "$camera"
else
    fail "the camera still ran $STOP_WITHIN s after TERM"
fi
for pid in $inside; do
    ended_within "$pid" 5 || fail "process $pid ($(cat /proc/$pid/comm 2>/dev/null)) outlived the camera"
done
[[ $(echo "$inside" | wc -w) -ge 3 ]] || fail "expected the shell, telnet service and Windlass: $inside"
[[ $failures -eq 0 ]] && echo "simulated camera: up and gone cleanly"
exit $((failures > 0))
