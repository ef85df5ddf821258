#!/usr/bin/env bash
# The program's main job on Linux: builds what is needed, starts kelvane-sim (the simulated
# analyzer, paced at 9600 bit/s 7E1 as the real one sends) on a pseudo-terminal and opens
# kelvane.exe under Wine connected to it as COM1.
#   scripts/run.sh [--headless] [INSTANCE]
# With a display (DISPLAY set): the program opens there and runs until you close it; read out
# with "Bearbeiten > Einlesen starten". Without a display, or with --headless: the program runs
# on a private Xvfb display in a Wine desktop window, performs one readout, and the script
# prints the path of a screenshot PNG. INSTANCE is the instance number passed to kelvane.exe.
#
# KELVANE_NATIVE_BUILD_DIR and KELVANE_WINDOWS_BUILD_DIR choose other build trees than the
# presets' build/native and build/windows; KELVANE_WINEPREFIX another Wine prefix than
# build/windows/wineprefix.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
. "$here/lib/common.sh"

usage() {
    echo "usage: scripts/run.sh [--headless] [INSTANCE]" >&2
    exit 2
}

# Wine wants absolute paths.
native_dir=$(realpath -m "$KELVANE_NATIVE_DIR")
windows_dir=$(realpath -m "$KELVANE_WINDOWS_DIR")
prefix=$(realpath -m "${KELVANE_WINEPREFIX:-$windows_dir/wineprefix}")
sim=$native_dir/sim/kelvane-sim
exe=$windows_dir/app/kelvane.exe
driver=$windows_dir/tests/windows/e2e/kelvane_driver.exe
sim_options=(--baud 9600 --framing 7E1)

# --- Inside scripts/wine-env.sh: the prefix and (for the headless run) Xvfb are set up. -------
if [ "${1:-}" = --inside ]; then
    mode=$2 work=$3 instance=$4
    trap sim_stop EXIT
    sim_start_com "$sim" 1 "$work" "${sim_options[@]}" --log "$work/sim.log"
    if [ "$mode" = display ]; then
        echo "kelvane.exe is open on $DISPLAY, connected to kelvane-sim as COM1."
        echo "Read out with Bearbeiten > Einlesen starten; close the window to end."
        status=0
        wine "$exe" ${instance:+"$instance"} || status=$?
        echo "kelvane.exe ended with exit code $status."
        exit 0
    fi
    # One readout in a Wine desktop window (frame, menu and title show), then a screenshot.
    wine explorer /desktop=kelvane,640x480 "$driver" readouts --exe "$exe" \
        --sim-log "$work/sim.log" --count 1 ${instance:+--args "$instance"} \
        --screenshot "$work/screen.png" 2>"$work/driver.err" | tr -d '\r' >"$work/driver.out" || true
    cat "$work/driver.out"
    grep -q '^summary .* good=1 .*exit=1$' "$work/driver.out" || {
        echo "run.sh: the readout did not succeed" >&2
        cat "$work/driver.err" >&2
        exit 1
    }
    exit 0
fi

headless=0
instance=
while [ $# -gt 0 ]; do
    case "$1" in
    --headless) headless=1; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) [ -z "$instance" ] || usage; instance=$1; shift ;;
    esac
done
if [ -n "$instance" ] && ! [[ "$instance" =~ ^-?[0-9]{1,9}$ ]]; then
    echo "run.sh: the instance number must be a decimal number: $instance" >&2
    exit 2
fi

# --- Build what is missing (incremental: nothing is rebuilt that is up to date). ------------
"$here/install-deps.sh"
cd "$KELVANE_ROOT"
if [ -z "${KELVANE_NATIVE_BUILD_DIR:-}" ]; then
    cmake --preset native >/dev/null
    cmake --build --preset native --target kelvane-sim
else
    cmake -S "$KELVANE_ROOT" -B "$native_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$native_dir" --target kelvane-sim
fi
if [ -z "${KELVANE_WINDOWS_BUILD_DIR:-}" ]; then
    cmake --preset windows -DKELVANE_NATIVE_BUILD_DIR="$native_dir" >/dev/null
    cmake --build --preset windows --target kelvane kelvane_driver
else
    cmake -S "$KELVANE_ROOT" -B "$windows_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$KELVANE_ROOT/cmake/mingw-w64-x86_64.cmake" \
        -DKELVANE_NATIVE_BUILD_DIR="$native_dir" >/dev/null
    cmake --build "$windows_dir" --target kelvane kelvane_driver
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$headless" = 0 ] && [ -n "${DISPLAY:-}" ]; then
    KELVANE_USE_DISPLAY=1 "$here/wine-env.sh" --prefix "$prefix" -- \
        "$0" --inside display "$work" "$instance"
    exit 0
fi

"$here/wine-env.sh" --prefix "$prefix" -- "$0" --inside headless "$work" "$instance"
shots="$KELVANE_ROOT/build/run"
mkdir -p "$shots"
shot="$shots/kelvane-$(date +%Y%m%d-%H%M%S).png"
mv "$work/screen.png" "$shot"
echo "Screenshot after one readout: $shot"
