#!/bin/bash
# Builds both programs for their real targets and runs their tests there:
# the camera side for 32-bit ARM under qemu-arm, and Pelorus's platform layer
# with the workers that need no Qt for Windows under wine. Installs what is
# missing first; runs as root, without a display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/test-armhf.sh"
"$root/scripts/test-win32.sh"
