# Cross build for 32-bit ARM Linux with hardware floating point (Debian armhf, ARMv7: Raspberry
# Pi 2, 3 and 4 on a 32-bit system) with Debian's g++-arm-linux-gnueabihf.
set(KELVANE_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KELVANE_DEB_ARCHITECTURE armhf)
set(KELVANE_QEMU qemu-arm-static)
# GCC notes on every std::vector iterator that its passing changed in GCC 7.1: it concerns only
# code mixed with objects of GCC 6 and older, and everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
