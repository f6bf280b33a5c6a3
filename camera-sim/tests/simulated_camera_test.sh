#!/bin/bash
# Brings the simulated camera up on its own, as the run command does, looks
# at it from inside its network, and stops it: every process it started must
# be gone afterwards.
set -uo pipefail
CAMERA=$1
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$CAMERA" --version 1.0.042 >"$out" 2>&1 &
camera=$!
for _ in $(seq 100); do
    grep -q '^camera ready' "$out" && break
    kill -0 "$camera" 2>/dev/null || break
    sleep 0.1
done
grep -q '^camera ready: 192.168.100.100' "$out" || { cat "$out" >&2; echo "FAIL: not ready" >&2; kill "$camera"; exit 1; }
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

kill -TERM "$init"
wait "$camera"
sleep 0.2
for pid in $inside; do
    kill -0 "$pid" 2>/dev/null && fail "process $pid ($(cat /proc/$pid/comm 2>/dev/null)) outlived the camera"
done
[[ $(echo "$inside" | wc -w) -ge 3 ]] || fail "expected the shell, telnet service and Windlass: $inside"
[[ $failures -eq 0 ]] && echo "simulated camera: up and gone cleanly"
exit $((failures > 0))
