#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run script need, if any is missing,
# and fetches the sources the Windows build compiles itself.
#   scripts/install-deps.sh                 native and Windows builds, their tests
#   scripts/install-deps.sh --build-only    only what the native build and its package build
#                                           with (the README's package commands)
#   scripts/install-deps.sh arm64 armhf     also the cross toolchain, qemu and the target's
#                                           libraries for each architecture named
# apt's own configuration is left as it is: Debian's source package for the Windows build is
# fetched through a private list of sources (scripts/fetch-source.sh). Only an ARM architecture
# named here is added to dpkg's foreign architectures, which its packages need.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_only=0
if [ "${1:-}" = "--build-only" ]; then
    build_only=1
    shift
fi

# The libraries the native build links against: a cross build installs the same ones for its
# target architecture (Debian's multiarch packages), so keep this list complete.
target_libraries=(libmosquitto-dev libgtest-dev zlib1g-dev libssl-dev libcrypt-dev libsqlite3-dev)
# libyaml-cpp-dev is one architecture at a time (not Multi-Arch: same: installing it for a target
# removes the build machine's): the native build has it, a cross build takes its headers (the
# same for every architecture) and the target's libyaml-cpp0.7 (cmake/yaml_cpp_cross.cmake).
yaml_cpp_runtime=libyaml-cpp0.7
# What the native build and its package build with: the compilers, the libraries, GoogleTest
# for the tests it builds, dpkg-shlibdeps for the package's dependencies, and Node.js with npm
# for the dashboard's pinned packages (Node.js 20 from elsewhere does as well).
build_packages=(cmake ninja-build g++ pkg-config googletest libcli11-dev nlohmann-json3-dev
    libboost-dev libtomlplusplus-dev libyaml-cpp-dev dpkg-dev "${target_libraries[@]}")
command -v npm >/dev/null || build_packages+=(npm)
packages=(cmake ninja-build g++ pkg-config googletest libcli11-dev clang clang-format
    g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 xvfb xdotool locales
    nlohmann-json3-dev lintian unzip libboost-dev libtomlplusplus-dev prometheus chromium wrk
    prometheus-node-exporter
    curl python3 mosquitto mosquitto-clients influxdb openssl logrotate dpkg-dev libz-mingw-w64-dev
    libyaml-cpp-dev tcl
    bash-completion "${target_libraries[@]}")
if [ "$build_only" = 1 ]; then
    [ $# -eq 0 ] || { echo "install-deps: --build-only takes no architecture" >&2; exit 2; }
    packages=("${build_packages[@]}")
fi

# Debian's cross compilers and the emulator that runs their programs here.
declare -A cross_compilers=([arm64]=g++-aarch64-linux-gnu [armhf]=g++-arm-linux-gnueabihf)
architectures=()
for arch in "$@"; do
    [ -n "${cross_compilers[$arch]:-}" ] ||
        { echo "install-deps: unknown architecture '$arch' (arm64 or armhf)" >&2; exit 2; }
    architectures+=("$arch")
    # The target's C and C++ runtime too: the programs run on it under qemu, and dpkg-shlibdeps
    # reads the package's dependencies from it.
    packages+=("${cross_compilers[$arch]}" qemu-user-static "libc6:$arch" "libstdc++6:$arch")
    for library in "${target_libraries[@]}"; do packages+=("$library:$arch"); done
    packages+=("$yaml_cpp_runtime:$arch")
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_get() {
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# Each foreign architecture must be known to dpkg before its packages can be listed.
needs_update=0
for arch in "${architectures[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
        needs_update=1
    fi
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ "$needs_update" = 1 ]; then
    apt_get update
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt_get install -y "${missing[@]}"
fi
# wine recommends wine32, which apt then takes from a foreign architecture (wine32:armhf): its
# loader takes the place of Wine's own, and wine fails with "Exec format error". Keep it out.
for arch in "${architectures[@]}"; do
    if dpkg-query -W -f='${Status}' "wine32:$arch" 2>/dev/null | grep -q "install ok installed"; then
        apt_get remove -y "wine32:$arch"
    fi
done

if [ "$build_only" = 0 ]; then
    # A locale with a decimal comma, so the tests can show that number texts ignore the locale.
    if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
        "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "note: no de_DE.UTF-8 locale"
    fi

    # Mosquitto's client library for the Windows build, from Debian's source package of exactly this
    # version: apt takes the .dsc from the signed Sources index and dpkg-source checks every file of it
    # against the .dsc's checksums while unpacking. Fetched once into the build tree.
    "$root/scripts/fetch-source.sh" mosquitto 2.0.11-1.2+deb12u2
    # SQLite for the Windows build the same way (cmake/sqlite_windows.cmake makes its single-file
    # form with tclsh, from the package tcl above).
    "$root/scripts/fetch-source.sh" sqlite3 3.40.1-2+deb12u2
fi

# The dashboard's npm packages (uPlot, and playwright-core for the browser tests), exactly as
# pinned in its lock file, whenever they are missing or older than the lock file.
dashboard=$root/dashboard
if [ ! -f "$dashboard/node_modules/.package-lock.json" ] ||
    [ "$dashboard/package-lock.json" -nt "$dashboard/node_modules/.package-lock.json" ]; then
    if ! command -v npm >/dev/null; then
        echo "install-deps: npm (Node.js 18 or later) is needed for the dashboard's packages" >&2
        exit 1
    fi
    echo "installing the dashboard's npm packages (npm ci)"
    (cd "$dashboard" && npm ci --no-audit --no-fund)
fi
