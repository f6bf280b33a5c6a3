#!/bin/bash
# Installs what the armhf build of the camera side needs on Debian 12, and
# nothing more: the cross compiler, the user-mode emulator that runs its
# programs here, and the armhf builds of the device side's libraries beside
# the native ones (multiarch). An armhf library and its native twin must be of
# one version, so this may bring a native library up to the version its armhf
# twin is published in.
#
# The emulator is Debian's qemu-user without its binfmt package: nothing is
# registered with the host's kernel. The camera sandbox of the armhf build
# registers it in a binfmt_misc instance of its own user namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(
    build-essential cmake pkg-config
    gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf
    qemu-user
    nlohmann-json3-dev
    libspdlog-dev:armhf libfmt-dev:armhf libmbedtls-dev:armhf zlib1g-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf
    iproute2 util-linux
)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture armhf
fi
exec "$root/scripts/install-missing.sh" "${packages[@]}"
