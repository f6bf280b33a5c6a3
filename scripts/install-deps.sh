#!/bin/bash
# Installs what building and testing needs on Debian 12, and nothing more;
# a caller that needs more (the benchmark's reference tools) names it:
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
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
