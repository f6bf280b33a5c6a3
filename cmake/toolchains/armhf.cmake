# The camera's target: 32-bit ARM, hard-float (Debian's armhf), with Debian's
# cross compiler and the armhf builds of the libraries installed side by side
# with the native ones (multiarch), so no separate sysroot is needed.
# Programs of the build run on this machine under the user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries and headers for the target only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH /usr/${CMAKE_LIBRARY_ARCHITECTURE} /)

find_program(CAMERA_ARM_EMULATOR qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMERA_ARM_EMULATOR})

# All of the build comes from one compiler: the note that GCC 7.1 changed how
# some arguments are passed on ARM concerns nothing here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
