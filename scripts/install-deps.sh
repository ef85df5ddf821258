#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the run script need, if any is missing.
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgtest-dev libcli11-dev clang clang-format
    g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 xvfb xdotool locales
    nlohmann-json3-dev lintian unzip libboost-dev libtomlplusplus-dev prometheus chromium wrk
    curl python3 libmosquitto-dev mosquitto mosquitto-clients influxdb openssl logrotate)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi
# A locale with a decimal comma, so the tests can show that number texts ignore the locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "note: no de_DE.UTF-8 locale"
fi
# The dashboard's npm packages (uPlot, and playwright-core for the browser tests), exactly as
# pinned in its lock file, whenever they are missing or older than the lock file.
dashboard=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/dashboard
if [ ! -f "$dashboard/node_modules/.package-lock.json" ] ||
    [ "$dashboard/package-lock.json" -nt "$dashboard/node_modules/.package-lock.json" ]; then
    if ! command -v npm >/dev/null; then
        echo "install-deps: npm (Node.js 18 or later) is needed for the dashboard's packages" >&2
        exit 1
    fi
    echo "installing the dashboard's npm packages (npm ci)"
    (cd "$dashboard" && npm ci --no-audit --no-fund)
fi
