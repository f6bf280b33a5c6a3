#!/bin/bash
# A window program started from a command prompt writes its lines on that
# prompt's console:
#   starting_console_test.sh <wine prefix> <pelorus_console_reporter.exe>
# Wine gives a console program a console only with a terminal behind it, so
# script(1) provides a pseudo-terminal; wine's cmd on it is the prompt that
# starts the reporter. What reaches the terminal must hold both of its lines,
# and the prompt must hand on its exit status 3. (Wine also hands a window
# program the handles of its starting console when it does not attach;
# Windows does not, which only a Windows machine shows.)
set -uo pipefail
export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The prefix made ready as for every other test program, if it is not yet.
"$(dirname "$0")/../../../scripts/wine-run.sh" --prefix "$1" cmd /c exit >/dev/null 2>&1 </dev/null
reporter=$(winepath -w "$2" 2>/dev/null)
terminal=$(mktemp)
trap 'rm -f "$terminal"' EXIT
timeout 120 script -q -e -c "wine cmd /c \"$reporter\"" /dev/null >"$terminal"
status=$?
# The console draws character by character between cursor commands, and
# a blank as a step to the right.
text=$(sed -e 's/\x1b\[1C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$terminal")
failed=0
for line in "Camera root password stored." "a line on standard error"; do
    if [[ $text != *"$line"* ]]; then
        echo "not on the prompt's console: $line"
        failed=1
    fi
done
if [[ $status -ne 3 ]]; then
    echo "exit status $status, not the reporter's 3"
    failed=1
fi
[[ $failed -eq 0 ]] || { echo "the terminal showed:"; echo "$text"; }
exit $failed
