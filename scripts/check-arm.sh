#!/usr/bin/env bash
# The ARM packages, cross-built and checked under emulation (Debian's qemu-user-static; no board
# and no binfmt registration needed):
#   scripts/check-arm.sh [arm64|armhf]...      (default: both)
# For each architecture: installs its cross toolchain and libraries (install-deps.sh ARCH),
# builds the preset linux-ARCH, and runs its tests under qemu: the core, readout, agent and HTTP
# tests, the target's tools (--version, read against kelvane-sim on a pseudo-terminal, serve
# answering /metrics) and the package check (check-deb.sh: lintian, files, Architecture,
# dpkg-shlibdeps' dependencies on the target's libraries). The package is left in
# build/linux-ARCH/packages. scripts/test.sh runs this when KELVANE_ARM=1 (as CI does).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
cd "$root"
architectures=("$@")
[ ${#architectures[@]} -gt 0 ] || architectures=(arm64 armhf)
for arch in "${architectures[@]}"; do
    case "$arch" in
    arm64 | armhf) ;;
    *) echo "check-arm: unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2 ;;
    esac
done

"$here/install-deps.sh" "${architectures[@]}"
for arch in "${architectures[@]}"; do
    echo "== $arch: cross build, and its tests under qemu"
    started=$SECONDS
    cmake --preset "linux-$arch"
    cmake --build --preset "linux-$arch" ${KELVANE_JOBS:+-j "$KELVANE_JOBS"}
    ctest --preset "linux-$arch" ${KELVANE_JOBS:+-j "$KELVANE_JOBS"}
    cpack --config "build/linux-$arch/CPackConfig.cmake" -G DEB -B "build/linux-$arch/packages" \
        >/dev/null
    echo "$arch: $(ls "build/linux-$arch/packages"/kelvane_*.deb) in $((SECONDS - started)) s"
done
