#!/usr/bin/env bash
# Readout speed of kelvane-cli against kelvane-sim on a pseudo-terminal. Prints figures; it
# passes or fails nothing.
#   unpaced: the median time of a full readout (25 exchanges; aim: at most 25 ms)
#   paced at 9600 bit/s 7E1: readout time / wire time of the 886 characters exchanged
#   (aim: at most 1.03)
#   per readout at 9600 bit/s 7E1 and at 1.2288 Mbit/s 8N1: the reader's wakes (voluntary context
#   switches; aim: at most 120) and its CPU time
# Usage: scripts/bench-cli.sh [BUILD_DIR] [UNPACED_READOUTS] [PACED_READOUTS]
# With BENCH_BASELINE_DIR naming the build tree of an earlier version, the per-readout costs of
# both and their start-up are measured in the same run, side by side ("before:", "after:").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
. "$here/lib/common.sh"

build=${1:-$KELVANE_NATIVE_DIR}
unpaced_count=${2:-101}
paced_count=${3:-5}
locate_native_tools bench-cli "$build" || exit 2
cli=$CLI sim=$SIM

work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT INT TERM

# The readout times (ms) of the JSON lines on stdin, one a line.
readout_times() {
    grep -o '"readout_ms":[0-9]*' | cut -d: -f2
}

# $2 readouts in one run of the tool, so that process start-up does not count; the times go
# to $work/$1.ms. The rest are simulator options.
run() {
    local name=$1 count=$2
    shift 2
    sim_start "$sim" "$work/port" "$work" "$@" || exit 1
    "$cli" watch --port "$work/port" --interval 0.001 --count "$count" --format json \
        2>"$work/$name.err" | readout_times >"$work/$name.ms" || true
    sim_stop
}

run unpaced "$unpaced_count"
print_unpaced "" "$work/unpaced.ms" "aim: at most 25 ms"

run paced "$paced_count" --baud "$BENCH_PACED_BAUD" --framing "$BENCH_PACED_FRAMING"
print_wire_ratio "" "$(median <"$work/paced.ms")" "$(wc -l <"$work/paced.ms")"

# The reader's cost per readout, paced as the wire would be.
cost() {
    local rate=$1 framing=$2 count=$3
    shift 3
    sim_start "$sim" "$work/port" "$work" --baud "$rate" --framing "$framing" || exit 1
    if [ -n "${BENCH_BASELINE_DIR:-}" ]; then
        print_readout_cost "before: " "$rate bit/s $framing" "$count" \
            "$BENCH_BASELINE_DIR/tools/kelvane-cli" watch --port "$work/port" --interval 0.001 \
            --format json "$@"
        print_readout_cost "after: " "$rate bit/s $framing" "$count" \
            "$cli" watch --port "$work/port" --interval 0.001 --format json "$@"
    else
        print_readout_cost "" "$rate bit/s $framing" "$count" \
            "$cli" watch --port "$work/port" --interval 0.001 --format json "$@"
    fi
    sim_stop
}
cost "$BENCH_PACED_BAUD" "$BENCH_PACED_FRAMING" "$paced_count"
cost 1228800 8N1 $((paced_count * 20)) --baud 1228800 --data-bits 8 --parity none

# Start-up: a short command from exec to exit, many times in turn.
startup_count=$((unpaced_count * 2))
startup_tools=()
[ -z "${BENCH_BASELINE_DIR:-}" ] || startup_tools=("before: " "$BENCH_BASELINE_DIR/tools/kelvane-cli")
startup_tools+=("${BENCH_BASELINE_DIR:+after: }" "$cli")
print_startup_cost "kelvane-sim --version" "$startup_count" "" "$sim" -- --version
print_startup_cost "kelvane-cli --version" "$startup_count" "${startup_tools[@]}" -- --version
sim_start "$sim" "$work/port" "$work" || exit 1
print_startup_cost "kelvane-cli read (unpaced)" "$unpaced_count" "${startup_tools[@]}" -- \
    read --port "$work/port" --format json
sim_stop
