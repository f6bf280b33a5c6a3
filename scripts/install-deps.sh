#!/bin/bash
# Installs what the native build and its tests need on Debian 12, and
# nothing more; a caller that needs more (the benchmark's reference tools)
# names it:
#   scripts/install-deps.sh [package...]
set -euo pipefail
packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev
    qtbase5-dev libqt5svg5-dev qt5-image-formats-plugins
    nlohmann-json3-dev libspdlog-dev libfmt-dev libmbedtls-dev zlib1g-dev
    p7zip-full
    iproute2 util-linux login passwd psmisc
    xvfb xauth
    "$@"
)
exec "$(dirname "$0")/install-missing.sh" "${packages[@]}"
