#!/bin/bash
# Checks the camera sandbox and the stand-ins: what runs inside must not be
# able to reach the host's /var, network or processes, and the camera's
# dangerous programs must resolve to stand-ins or nothing runs at all.
set -uo pipefail
SANDBOX=$1
STANDINS=$2
failures=0
passes=0

check() {  # check <description> <expected> <actual>
    if [[ "$2" == "$3" ]]; then
        passes=$((passes + 1))
    else
        echo "FAIL: $1: expected '$2', got '$3'" >&2
        failures=$((failures + 1))
    fi
}

in_sandbox() { "$SANDBOX" "$@" 2>&1; }

for program in cipher reboot killall lsof; do
    check "$program resolves to its stand-in" "$STANDINS/$program" \
        "$(in_sandbox sh -c "command -v $program")"
done
check "command is PID 1 of its own namespace" "1" "$(in_sandbox sh -c 'echo $$')"
check "only loopback, up" "lo: <LOOPBACK,UP,LOWER_UP>" \
    "$(in_sandbox sh -c "ip -o link | awk '{print \$2, \$3}'")"
check "--address lands on loopback" "192.168.100.100" \
    "$(in_sandbox --address 192.168.100.100 sh -c "ip -o -4 addr show lo | awk '{print \$4}' | grep -v 127 | cut -d/ -f1")"

marker="camera-sandbox-test-$$"
host_file=$(mktemp /tmp/camera-sandbox-host.XXXXXX)
check "camera folders start empty and writable" "" \
    "$(in_sandbox sh -c "ls -A /var /customer /config | grep -v ':\$' | grep -v '^\$'; touch /var/$marker /customer/$marker /config/$marker /tmp/$marker")"
# /tmp may hold the checkout itself, bound back in, but nothing else of the host's.
check "the host's /tmp is hidden" "hidden" \
    "$(in_sandbox sh -c "[ -e $host_file ] && echo visible || echo hidden")"
rm -f "$host_file"
for dir in /var /customer /config /tmp; do
    check "write to $dir stays inside" "absent" "$([[ -e $dir/$marker ]] && echo present || echo absent)"
done

check "the host's serial ports are out of reach" "" \
    "$(in_sandbox sh -c 'for p in /dev/ttyS*; do [ -e "$p" ] && [ "$(stat -Lc %t:%T "$p")" != "$(stat -Lc %t:%T /dev/null)" ] && echo "$p"; done')"
check "reboot is recorded, not run" "reboot	-d	2" \
    "$(in_sandbox sh -c 'reboot -d 2; cat "$CAMERA_STANDIN_LOG"')"
check "killall records an argument with spaces as one" "killall	-9	my proc" \
    "$(in_sandbox sh -c 'killall -9 "my proc"; cat "$CAMERA_STANDIN_LOG"')"
check "lsof prints the listing a test gave it and records its call" "812 /usr/bin/ctrl /dev/ttyS1|lsof" \
    "$(in_sandbox sh -c 'echo "812 /usr/bin/ctrl /dev/ttyS1" > /run/camera-sim/lsof.out; lsof; cat "$CAMERA_STANDIN_LOG"' | paste -sd'|')"

check "cipher round trip" "ok" "$(in_sandbox sh -c '
    head -c 5000 /dev/urandom > /tmp/plain
    cipher 1 /tmp/plain /tmp/enc && cipher 0 /tmp/enc /tmp/dec && cmp -s /tmp/plain /tmp/dec &&
    ! cmp -s /tmp/plain /tmp/enc && echo ok')"
check "cipher refuses foreign input and writes nothing" "refused" "$(in_sandbox sh -c '
    printf "not a package" > /tmp/foreign
    if cipher 0 /tmp/foreign /tmp/out 2>/dev/null; then echo accepted
    elif [ -e /tmp/out ]; then echo wrote; else echo refused; fi')"
check "cipher refuses an unknown mode" "refused" "$(in_sandbox sh -c '
    echo x > /tmp/p; cipher 2 /tmp/p /tmp/o 2>/dev/null && echo accepted || echo refused')"
check "cipher told to copy writes any input unchanged, an empty one too" "ok" "$(in_sandbox sh -c '
    printf "not a package" > /tmp/foreign; : > /tmp/empty; : > /run/camera-sim/cipher.copy
    cipher 0 /tmp/foreign /tmp/out && cmp -s /tmp/foreign /tmp/out &&
    cipher 0 /tmp/empty /tmp/out2 && [ -e /tmp/out2 ] && [ ! -s /tmp/out2 ] && echo ok')"

# In a cross build every program above ran under the emulator (the cipher
# stand-in is then an ARM program); its registration stays in the sandbox's
# own binfmt_misc, never the host's.
check "the emulator is not registered with the host" "absent" \
    "$([[ -e /proc/sys/fs/binfmt_misc/camera-arm ]] && echo present || echo absent)"

# A runner whose stand-in folder lacks `reboot` must refuse before running.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
cp "$STANDINS"/{cipher,killall,lsof,record-call.sh} "$scratch/bin/"
sed "s|^STANDIN_DIR=.*|STANDIN_DIR='$scratch/bin'|" "$SANDBOX" > "$scratch/runner"
chmod +x "$scratch/runner"
output=$("$scratch/runner" sh -c 'echo RAN' 2>&1)
status=$?
check "missing stand-in: runner fails" "nonzero" "$([[ $status -ne 0 ]] && echo nonzero || echo zero)"
check "missing stand-in: command never ran" "" "$(grep -o RAN <<<"$output")"

echo "$passes passed, $failures failed"
[[ $failures -eq 0 ]]
