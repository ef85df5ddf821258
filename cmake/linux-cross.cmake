# What the Linux cross builds share: Debian's cross compiler for KELVANE_TARGET_TRIPLET, the
# target's libraries from Debian's multiarch packages (/usr/lib/TRIPLET, headers in /usr/include,
# installed by scripts/install-deps.sh ARCH), and Debian's qemu-user-static to run the target's
# programs here. Included by the toolchain files beside it, which set the triplet, the processor,
# the emulator and KELVANE_DEB_ARCHITECTURE (the package's Architecture).
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KELVANE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVANE_TARGET_TRIPLET}-g++)
# find_library and find_package look in /usr/lib/TRIPLET, never in the build machine's folders.
set(CMAKE_LIBRARY_ARCHITECTURE ${KELVANE_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KELVANE_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# No binfmt registration is needed: qemu runs each program named to it. The program finds the
# target's own loader, C library and the rest in /lib/TRIPLET and /usr/lib/TRIPLET (libc6:ARCH,
# as on the board). No -L /usr/TRIPLET: the cross toolchain's loader is of another Debian
# revision than the multiarch libc.so.6 it then loads, and a program that starts a thread hangs
# (arm64) or crashes (armhf) in that mix.
set(KELVANE_EMULATOR ${KELVANE_QEMU})
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVANE_EMULATOR})
