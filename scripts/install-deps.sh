#!/bin/bash
# Installs what building and testing needs on Debian 12, and nothing more:
# the packages named, or without names the native build's.
set -euo pipefail
packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev
    qtbase5-dev libqt5svg5-dev qt5-image-formats-plugins
    nlohmann-json3-dev libspdlog-dev libfmt-dev libmbedtls-dev zlib1g-dev
    p7zip-full
    iproute2 util-linux login passwd psmisc
    xvfb xauth
)
# A cross build names its own list.
[[ $# -eq 0 ]] || packages=("$@")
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
