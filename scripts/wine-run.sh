#!/bin/bash
# Runs a Windows program under wine for the cross build's tests:
#   wine-run.sh --prefix <wine prefix> <program.exe> [arguments...]
# Quiet, without a display, and in a prefix of the build's own (never the
# user's ~/.wine). The first program to run prepares the prefix; the others
# wait for it.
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
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        [[ -f $WINEPREFIX/system.reg ]] || { wineboot --init && wineserver --wait; } >/dev/null 2>&1
    ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"
