# Cross build for 32-bit ARM Linux with hardware floating point (Debian armhf, ARMv7: Raspberry
# Pi 2, 3 and 4 on a 32-bit system) with Debian's g++-arm-linux-gnueabihf.
set(KELVANE_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KELVANE_DEB_ARCHITECTURE armhf)
set(KELVANE_QEMU qemu-arm-static)
# GCC notes on every std::vector iterator that its passing changed in GCC 7.1: it concerns only
# code mixed with objects of GCC 6 and older, and everything here is built by one compiler.
# 64-bit file offsets and inode numbers on a 32-bit system: without them readdir fails with
# EOVERFLOW on a file system that hands out inode numbers above 2^32 (and files stop at 2 GiB).
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
