#!/usr/bin/env bash
# Soak of kelvane.exe under Wine against one kelvane-sim on COM1 that draws a random fault (or
# none) for every readout: the Wine half of scripts/soak-cli.sh, with the same report
# (scripts/soak-report.awk). Prints figures; it passes or fails nothing.
#
# kelvane_driver runs the program once for the whole soak and reads out through its window: a
# readout is good when the title becomes "N ms", failed when the title stays as it was. The image
# compared is the one the table shows: its pixels are matched with the table the display code
# draws for the image the simulator served for that readout, and for the image shown before.
# A readout after which the window does not answer within 60 s is counted as hung; the program is
# then ended and started again. Memory: Wine answers GetGuiResources with 0 for GDI and user objects, so the report gives the
# process's handle count (from the system's process list) and its window count beside them, at
# the first, the middle and the last readout.
#
# Usage: scripts/soak-wine.sh [--native DIR] [--windows DIR] [--prefix DIR] [--readouts N]
#                             [--seed S] [--fault-rate P] [--keep DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
. "$here/lib/common.sh"

native=$KELVANE_NATIVE_DIR
windows=$KELVANE_WINDOWS_DIR
prefix=
usage() {
    echo "usage: soak-wine.sh [--native DIR] [--windows DIR] [--prefix DIR] [--readouts N]" \
        "[--seed S] [--fault-rate P] [--keep DIR]" >&2
    exit 2
}

if [ "${1:-}" = --inside ]; then
    # Inside scripts/wine-env.sh: prefix and display are ready.
    work=$2 sim=$3 exe=$4 driver=$5 readouts=$6 seed=$7 rate=$8
    trap sim_stop EXIT
    sim_start_com "$sim" 1 "$work" --log "$work/sim.log" --random-faults "$seed" \
        --fault-rate "$rate"
    wine "$driver" readouts --exe "$exe" --sim-log "$work/sim.log" --count "$readouts" \
        --outcomes "$work/outcomes" 2>"$work/driver.err" | tr -d '\r' >"$work/driver.out" || true
    exit 0
fi

while [ $# -gt 0 ]; do
    case "$1" in
    --native) [ $# -ge 2 ] || usage; native=$2; shift 2 ;;
    --windows) [ $# -ge 2 ] || usage; windows=$2; shift 2 ;;
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    *) [ $# -ge 2 ] && soak_option "$1" "$2" || usage; shift 2 ;;
    esac
done
check_soak_readouts soak-wine || exit 2
readouts=$SOAK_READOUTS seed=$SOAK_SEED rate=$SOAK_RATE keep=$SOAK_KEEP
locate_wine_tools soak-wine "$native" "$windows" "$prefix" || exit 2
sim=$SIM exe=$EXE driver=$DRIVER prefix=$PREFIX

work=$(mktemp -d)
cleanup() {
    if [ -n "$keep" ]; then
        mkdir -p "$keep" && cp "$work"/* "$keep"/ 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

printf 'soak: %d readouts, fault seed %s, fault rate %s, %s under Wine\n' "$readouts" "$seed" \
    "$rate" "$exe"
started=$(date +%s)
"$here/wine-env.sh" --prefix "$prefix" -- \
    "$0" --inside "$work" "$sim" "$exe" "$driver" "$readouts" "$seed" "$rate"

summary=$(grep '^summary ' "$work/driver.out" || true)
if [ -z "$summary" ]; then
    echo "soak-wine: the driver gave no summary" >&2
    tail -n 5 "$work/driver.out" "$work/driver.err" >&2 || true
    exit 1
fi
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$summary"; }
triple() { tr ',' ' ' <<<"$(field "$1")"; }
read -r h1 h2 h3 <<<"$(triple handles)"
read -r w1 w2 w3 <<<"$(triple windows)"
memory="handles first $h1, middle $h2, last $h3, growth $((h3 - h1)); windows $w1, $w2, $w3;"
memory+=" GetGuiResources GDI $(field gdi), user $(field user) (Wine gives 0)"
awk -v title="kelvane.exe under Wine, one process, images compared by the table's pixels" \
    -v memory="$memory" -f "$here/soak-report.awk" "$work/sim.log" "$work/outcomes"
printf '  %-16s %s   (must be 0)\n' "table changed" "$(field changed_by_failure)"
# The driver's own judgement, readout by readout against the simulator's transfer lines logged
# while it ran; the report above pairs outcomes and transfers by their order.
printf '  %-16s readouts %s, good %s, failed %s; torn or other image %s, unsignalled %s;\n' \
    "driver's check" "$(field readouts)" "$(field good)" "$(field failed)" \
    "$(field wrong_image)" "$(field unsignalled)"
printf '  %-16s %s readouts were not one transfer of the simulator (no command reached it,\n' \
    "" "$(field unmatched)"
printf '  %-16s or it counted them into another readout); the report above leaves them out\n' ""
printf '  %-16s %s   (must be 0; a hung readout is counted as failed, the program restarted)\n' \
    "hung" "$(field hung)"
printf '  %-16s %s\n' "exit code" "$(field exit)"
echo "soak: $(($(date +%s) - started)) s"
