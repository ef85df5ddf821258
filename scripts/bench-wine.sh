#!/usr/bin/env bash
# Readout speed of kelvane.exe under Wine against kelvane-sim on COM1, as the window's title
# reports it. Prints figures; it passes or fails nothing.
#   unpaced: the median time of a full readout (25 exchanges)
#   paced at 9600 bit/s 7E1: readout time / wire time of the 886 characters exchanged
#   (aim: at most 1.03; a reply is taken when its line feed arrives, never at the 500 ms limit)
#   kelvane-cli.exe under Wine, paced at 9600 bit/s 7E1: the wakes (voluntary context switches)
#   and CPU time per readout of the program's own process (Wine's server is a process apart and
#   not counted), from a run of one readout and one of many
# Each figure comes from one run of the program with many readouts, so that start-up does not
# count.
# Usage: scripts/bench-wine.sh [--native DIR] [--windows DIR] [--prefix DIR] [UNPACED [PACED]]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
. "$here/lib/common.sh"

if [ "${1:-}" = --inside ]; then
    # Inside scripts/wine-env.sh: one program run of $6 readouts; the driver's lines go to $3.
    work=$2 out=$3 sim=$4 driver=$5 count=$6 exe=$7
    shift 7
    trap sim_stop EXIT
    sim_start_com "$sim" 1 "$work" --log "$work/sim.log" "$@"
    wine "$driver" readouts --exe "$exe" --sim-log "$work/sim.log" --count "$count" \
        2>"$work/driver.err" | tr -d '\r' >"$out" || true
    exit 0
fi
if [ "${1:-}" = --inside-cost ]; then
    # Inside scripts/wine-env.sh: the per-readout cost of kelvane-cli.exe, $4 readouts.
    work=$2 sim=$3 count=$4 cli_exe=$5
    shift 5
    trap sim_stop EXIT
    sim_start_com "$sim" 1 "$work" "$@"
    print_readout_cost "kelvane-cli.exe under Wine, " "$BENCH_PACED_BAUD bit/s $BENCH_PACED_FRAMING" \
        "$count" wine "$cli_exe" watch --port COM1 --interval 0.001 --format json
    exit 0
fi

native=$KELVANE_NATIVE_DIR
windows=$KELVANE_WINDOWS_DIR
prefix=
usage() {
    echo "usage: bench-wine.sh [--native DIR] [--windows DIR] [--prefix DIR] [UNPACED [PACED]]" >&2
    exit 2
}
counts=()
while [ $# -gt 0 ]; do
    case "$1" in
    --native) [ $# -ge 2 ] || usage; native=$2; shift 2 ;;
    --windows) [ $# -ge 2 ] || usage; windows=$2; shift 2 ;;
    --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
    [1-9]*) [[ "$1" =~ ^[1-9][0-9]{0,4}$ ]] || usage; counts+=("$1"); shift ;;
    *) usage ;;
    esac
done
[ ${#counts[@]} -le 2 ] || usage
unpaced_count=${counts[0]:-101}
paced_count=${counts[1]:-11}
locate_wine_tools bench-wine "$native" "$windows" "$prefix" || exit 2
sim=$SIM exe=$EXE driver=$DRIVER prefix=$PREFIX

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# The readout times (ms) of good readouts, one a line.
readout_times() {
    sed -n 's/^readout [0-9]* .* ms=\([0-9][0-9]*\) .*/\1/p' "$1"
}

run() {
    local out=$1 count=$2
    shift 2
    "$here/wine-env.sh" --prefix "$prefix" -- \
        "$0" --inside "$work" "$work/$out" "$sim" "$driver" "$count" "$exe" "$@"
    readout_times "$work/$out" >"$work/$out.ms"
    local failed
    failed=$(grep -c '^readout .* ms=- ' "$work/$out" || true)
    [ "$failed" = 0 ] || echo "bench-wine: $failed readouts of $count failed" >&2
}

run unpaced "$unpaced_count"
print_unpaced "kelvane.exe under Wine, " "$work/unpaced.ms" "the title's figure"

run paced "$paced_count" --baud "$BENCH_PACED_BAUD" --framing "$BENCH_PACED_FRAMING"
print_wire_ratio "kelvane.exe under Wine, " "$(median <"$work/paced.ms")" "$(wc -l <"$work/paced.ms")"

cli_exe=$(realpath -m "$windows/tools/kelvane-cli.exe")
if [ -f "$cli_exe" ]; then
    "$here/wine-env.sh" --prefix "$prefix" -- "$0" --inside-cost "$work" "$sim" "$paced_count" \
        "$cli_exe" --baud "$BENCH_PACED_BAUD" --framing "$BENCH_PACED_FRAMING"
else
    echo "bench-wine: $cli_exe not found: its cost per readout is not measured" >&2
fi
