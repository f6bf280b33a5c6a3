# Shared by the shell stand-ins: append one line, the program name and its
# arguments separated by tabs, to the call log that the tests read.
# The log lives on the sandbox's tmpfs unless a test names another file.
record_call() {
    log="${CAMERA_STANDIN_LOG:-/run/camera-sim/calls.log}"
    mkdir -p "$(dirname "$log")"
    line="$1"
    shift
    for arg in "$@"; do line="$line	$arg"; done
    printf '%s\n' "$line" >> "$log"
}
