#!/bin/sh
# Readout speed of kelvane-cli against kelvane-sim on a pseudo-terminal. Prints figures; it
# passes or fails nothing.
#   unpaced: the median time of a full readout (25 exchanges; aim: at most 25 ms)
#   paced at 9600 bit/s 7E1: readout time / wire time of the 886 characters exchanged
#   (aim: at most 1.03)
# Usage: scripts/bench_cli.sh [BUILD_DIR] [UNPACED_READOUTS] [PACED_READOUTS]
set -eu

build=${1:-build/native}
unpaced_count=${2:-101}
paced_count=${3:-5}
cli=$build/tools/kelvane-cli
sim=$build/sim/kelvane-sim
for tool in "$cli" "$sim"; do
    if [ ! -x "$tool" ]; then
        echo "bench_cli: $tool not found; build first (cmake --build $build)" >&2
        exit 2
    fi
done

work=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/native-sim.sh"

# The readout times (ms) of the JSON lines on stdin, one a line.
readout_times() {
    grep -o '"readout_ms":[0-9]*' | cut -d: -f2
}

median() {
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Unpaced: many readouts in one run of the tool, so that process start-up does not count.
start_sim
"$cli" watch --port "$work/port" --interval 0.001 --count "$unpaced_count" --format json \
    2>"$work/unpaced.err" | readout_times >"$work/unpaced.ms"
stop_sim
unpaced_done=$(wc -l <"$work/unpaced.ms")
unpaced_median=$(median <"$work/unpaced.ms")
unpaced_max=$(sort -n "$work/unpaced.ms" | tail -n 1)
echo "unpaced: $unpaced_done readouts of 25 exchanges, median $unpaced_median ms," \
    "slowest $unpaced_max ms (aim: at most 25 ms)"

# Paced: the line rate of a real wire, 10 bits per character (7E1).
start_sim --baud 9600 --framing 7E1
"$cli" watch --port "$work/port" --interval 0.001 --count "$paced_count" --format json \
    2>"$work/paced.err" | readout_times >"$work/paced.ms"
stop_sim
paced_median=$(median <"$work/paced.ms")
awk -v ms="$paced_median" -v n="$(wc -l <"$work/paced.ms")" 'BEGIN {
    wire = 886 * 10 / 9600 * 1000
    printf "paced 9600 bit/s 7E1: %d readouts, median %s ms, wire time of 886 characters %.1f ms, ratio %.3f (aim: at most 1.03)\n", n, ms, wire, ms / wire
}'
