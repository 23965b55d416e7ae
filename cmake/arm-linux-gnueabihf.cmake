# Cross-build for the camera's CPU: 32-bit ARM Cortex-A53 (AArch32, hard float,
# NEON) with Debian's g++-arm-linux-gnueabihf. Libraries come from multiarch
# packages (libgtest-dev:armhf ...) under /usr/lib/arm-linux-gnueabihf; tests
# run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(ZV_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ZV_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZV_ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZV_ARM_TRIPLE})

set(ZV_ARM_CPU_FLAGS "-mcpu=cortex-a53 -mfpu=neon-fp-armv8 -mfloat-abi=hard")
# Everything here is built by one compiler: its notes on the GCC 7.1 change of
# how some structures are passed are no concern.
string(APPEND ZV_ARM_CPU_FLAGS " -Wno-psabi")
# The target can fault on misaligned wide loads: no cast to a more aligned
# pointer anywhere in this build (load through memcpy or keep the alignment).
string(APPEND ZV_ARM_CPU_FLAGS " -Wcast-align=strict")
set(CMAKE_C_FLAGS_INIT "${ZV_ARM_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZV_ARM_CPU_FLAGS}")

# Multiarch: the armhf packages live beside the native ones under /usr, and
# CMAKE_LIBRARY_ARCHITECTURE keeps the searches in their arm-linux-gnueabihf
# folders. Host programs (the emulator, python) are the machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/${ZV_ARM_TRIPLE} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# "-L /": the ARM loader and C library are the multiarch ones (libc6:armhf,
# /lib/ld-linux-armhf.so.3). The cross package's copy under
# /usr/arm-linux-gnueabihf is for linking only: a loader from there meeting the
# multiarch C library crashes child processes and death tests.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
