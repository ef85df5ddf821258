#!/usr/bin/env bash
# The test command: installs what is missing (Debian), builds natively, with sanitizers and for
# Windows, and runs every test: natively, the README's package commands on a fresh clone, in the
# sanitizer build, and the Windows tests under Wine on a private X display; with KELVANE_ARM=1
# (as in CI) also the ARM packages under emulation (scripts/check-arm.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
cd "$root"

"$here/install-deps.sh"

echo "== native build and tests"
cmake --preset native
cmake --build --preset native
ctest --preset native

echo "== the README's package commands on a fresh clone"
"$here/check-readme-package.sh"

echo "== native build with AddressSanitizer and UndefinedBehaviorSanitizer, and its tests"
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize

echo "== Windows build (MinGW-w64) and tests under Wine"
cmake --preset windows -DKELVANE_NATIVE_BUILD_DIR="$root/build/native"
cmake --build --preset windows
"$here/wine-env.sh" -- ctest --preset windows

if [ "${KELVANE_ARM:-0}" = 1 ]; then
    echo "== ARM packages (arm64, armhf), cross-built and tested under qemu"
    "$here/check-arm.sh"
fi
