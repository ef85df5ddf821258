# Cross build for 64-bit ARM Linux (Debian arm64: Raspberry Pi 3, 4, 5 and Zero 2 on a 64-bit
# system) with Debian's g++-aarch64-linux-gnu.
set(KELVANE_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELVANE_DEB_ARCHITECTURE arm64)
set(KELVANE_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
