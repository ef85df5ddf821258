#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run script need, if any is missing.
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgtest-dev clang clang-format
    g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 xvfb xdotool imagemagick)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
