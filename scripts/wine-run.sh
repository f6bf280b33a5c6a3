#!/bin/bash
# Runs a Windows program under wine for the cross build's tests:
#   wine-run.sh --prefix <wine prefix> <program.exe> [arguments...]
# Quiet, without a display, and in a prefix of the build's own (never the
# user's ~/.wine). scripts/test-win32.sh prepares the prefix and keeps its
# wine server up; run alone, the first program prepares it and the others
# wait. Either way wine's own system programs start with their output going
# nowhere: they outlive the program that starts them and would hold its
# output open.
set -euo pipefail
if [[ ${1:-} != --prefix || $# -lt 3 ]]; then
    echo "usage: wine-run.sh --prefix <wine prefix> <program.exe> [arguments...]" >&2
    exit 2
fi
export WINEPREFIX=$2
shift 2
export WINEDEBUG=-all
# No .NET or HTML engine: their installers would ask on a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# drive_c is there once wineboot has made the prefix; the registry files are
# written only when a server that keeps running saves them.
if [[ ! -d $WINEPREFIX/drive_c ]]; then
    mkdir -p "$WINEPREFIX"
    (
        flock 9
        if [[ ! -d $WINEPREFIX/drive_c ]]; then
            wineserver --persistent=60 || true
            wineboot --init
        fi >/dev/null 2>&1
    ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
