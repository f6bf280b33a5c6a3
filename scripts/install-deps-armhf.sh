#!/bin/bash
# Installs what the armhf build of the camera side needs on Debian 12, and
# nothing more: the cross compiler, the user-mode emulator that runs its
# programs here, and the armhf builds of the device side's libraries next to
# the native ones (multiarch).
#
# The emulator is Debian's qemu-user without its binfmt package: nothing is
# registered with the host's kernel. scripts/test-armhf.sh registers it in a
# binfmt_misc instance of its own user namespace, for its own run only.
set -euo pipefail
packages=(
    build-essential cmake pkg-config
    gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
    qemu-user
    nlohmann-json3-dev
    libspdlog-dev:armhf libfmt-dev:armhf libmbedtls-dev:armhf zlib1g-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf
    iproute2 util-linux
)

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo[@]}" dpkg --add-architecture armhf
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

# Other users of the machine may hold the package database for a while.
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${sudo[@]}" "${apt[@]}" update -qq
# An armhf library and its native twin must be of one version, so this may
# bring a native library up to the version its armhf twin is published in.
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
