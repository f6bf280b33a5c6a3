#!/bin/bash
# Installs what the Windows build of the platform layer needs on Debian 12:
# the mingw-w64 cross compiler (posix thread model, for std::thread and
# std::mutex), wine to run the tests, GoogleTest's sources to build it for
# Windows and the header-only JSON library. Only what is missing.
set -euo pipefail
packages=(
    cmake
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
    wine wine64
    googletest nlohmann-json3-dev
)
exec "$(dirname "$0")/install-missing.sh" "${packages[@]}"
