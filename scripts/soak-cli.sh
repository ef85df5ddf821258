#!/usr/bin/env bash
# Soak of kelvane-cli against one kelvane-sim that draws a random fault (or none) for every
# readout. Prints figures; it passes or fails nothing.
#
# Every readout of the run is matched with the simulator's log line for it ("transfer <n>
# <fault> <complete|incomplete> <image hex or ->") and counted as
#   good / failed    what kelvane-cli reported
#   torn             an image printed that is not exactly one image the simulator served (aim: 0)
#   unsignalled      success reported where the image could not arrive whole (aim: 0)
#   false failures   failure reported where the image arrived whole
#   other image      an image printed that the simulator served, but for another readout
# and the memory of the tool's process is sampled (VmRSS at the first, the middle and the last
# readout).
#
# kelvane-cli watch runs as one process for the whole run when it can print images in hex;
# otherwise every readout is a kelvane-cli read --format hex, and one watch --format csv run of
# the same length against the same simulator gives the memory figures and its good, failed and
# unsignalled counts.
#
# Usage: scripts/soak-cli.sh [--build DIR] [--readouts N] [--seed S] [--fault-rate P] [--keep DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
. "$here/lib/common.sh"

build=$KELVANE_NATIVE_DIR
usage() {
    echo "usage: soak-cli.sh [--build DIR] [--readouts N] [--seed S] [--fault-rate P] [--keep DIR]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case "$1" in
    --build) [ $# -ge 2 ] || usage; build=$2; shift 2 ;;
    *) [ $# -ge 2 ] && soak_option "$1" "$2" || usage; shift 2 ;;
    esac
done
check_soak_readouts soak-cli || exit 2
readouts=$SOAK_READOUTS seed=$SOAK_SEED rate=$SOAK_RATE keep=$SOAK_KEEP
locate_native_tools soak-cli "$build" || exit 2
cli=$CLI sim=$SIM

work=$(mktemp -d)
tool_pid=
cleanup() {
    if [ -n "$tool_pid" ]; then
        kill "$tool_pid" 2>/dev/null || true
        wait "$tool_pid" 2>/dev/null || true
    fi
    sim_stop
    if [ -n "$keep" ]; then
        mkdir -p "$keep" && cp "$work"/* "$keep"/ 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Starts the simulator drawing the run's faults; its log goes to $work/$1.
start_fault_sim() {
    sim_start "$sim" "$work/port" "$work" --log "$work/$1" --random-faults "$seed" \
        --fault-rate "$rate" || exit 1
}

rss_kb() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true
}

# Runs watch for the whole count with output (stdout and stderr in order) to $work/$2 and
# leaves "start middle end" VmRSS in kB in $work/$2.rss. $1 is the format.
run_watch() {
    local format=$1 output=$2 pattern
    [ "$format" = hex ] && pattern='^[0-9A-F]{548}$' || pattern='^[0-9]{4}-'
    "$cli" watch --port "$work/port" --interval 0.001 --count "$readouts" --format "$format" \
        >"$work/$output" 2>&1 &
    tool_pid=$!
    local first= middle= last= done_count sample
    while kill -0 "$tool_pid" 2>/dev/null; do
        done_count=$(grep -cE -e "$pattern" -e 'readout failed' "$work/$output" || true)
        sample=$(rss_kb "$tool_pid")
        if [ -n "$sample" ] && [ "$done_count" -ge 1 ]; then
            [ -n "$first" ] || first=$sample
            if [ -z "$middle" ] && [ "$done_count" -ge $((readouts / 2)) ]; then
                middle=$sample
            fi
            last=$sample
        fi
        sleep 0.05
    done
    wait "$tool_pid" || true
    tool_pid=
    echo "${first:-?} ${middle:-${last:-?}} ${last:-?}" >"$work/$output.rss"
}

# Turns watch output into one outcome per readout: "ok <hex>" or "fail".
watch_outcomes() {
    awk '/^[0-9A-F]+$/ && length($0) == 548 { print "ok " $0; next }
         /readout failed/ { print "fail" }
         /^[0-9][0-9][0-9][0-9]-/ { print "ok -" }' "$1"
}

# Prints the report of outcomes $1 against the simulator log $2; $3 names the run, $4 the rss file
# (or empty). Outcomes "ok -" carry no image to compare.
report() {
    local outcomes=$1 log=$2 title=$3 rss=${4:-}
    local memory="not sampled (a process per readout)"
    if [ -n "$rss" ]; then
        read -r start middle end <"$rss"
        if [[ "$start" =~ ^[0-9]+$ && "$end" =~ ^[0-9]+$ ]]; then
            memory="VmRSS start $start kB, middle $middle kB, end $end kB, growth $((end - start)) kB"
        else
            memory="not sampled (the run was too short)"
        fi
    fi
    awk -v title="$title" -v memory="$memory" -f "$here/soak-report.awk" "$log" "$outcomes"
}

printf 'soak: %d readouts, fault seed %s, fault rate %s, %s\n' "$readouts" "$seed" "$rate" "$build"
started=$(date +%s)
probe=$("$cli" watch --port "$work/none" --count 1 --format hex 2>&1 || true)
if [[ "$probe" == *"not a format"* ]]; then
    # Exact images through read, one process per readout.
    start_fault_sim sim-read.log
    : >"$work/read.outcomes"
    for ((i = 0; i < readouts; i++)); do
        if "$cli" read --port "$work/port" --format hex >"$work/read.out" 2>>"$work/read.err"; then
            echo "ok $(cat "$work/read.out")" >>"$work/read.outcomes"
        else
            echo "fail" >>"$work/read.outcomes"
        fi
    done
    sim_stop
    report "$work/read.outcomes" "$work/sim-read.log" "kelvane-cli read --format hex, a process per readout"

    # Memory of one long-lived process, from a watch run of the same length.
    start_fault_sim sim-watch.log
    run_watch csv watch.out
    sim_stop
    watch_outcomes "$work/watch.out" >"$work/watch.outcomes"
    report "$work/watch.outcomes" "$work/sim-watch.log" \
        "kelvane-cli watch --format csv, one process (images not compared)" "$work/watch.out.rss"
else
    start_fault_sim sim-watch.log
    run_watch hex watch.out
    sim_stop
    watch_outcomes "$work/watch.out" >"$work/watch.outcomes"
    report "$work/watch.outcomes" "$work/sim-watch.log" "kelvane-cli watch --format hex, one process" \
        "$work/watch.out.rss"
fi
echo "soak: $(($(date +%s) - started)) s"
