# shellcheck shell=bash
# The scripts' shared library (bash, sourced): build paths, kelvane-sim on a pseudo-terminal (for
# the native tools, or as a COM port of a Wine prefix) and benchmark statistics.
#
#   locate_native_tools NAME BUILD_DIR                sets CLI and SIM
#   locate_wine_tools NAME NATIVE WINDOWS [PREFIX]    sets SIM, EXE, DRIVER and PREFIX
#   sim_start SIM LINK WORK [SIM OPTIONS...]          the simulator, its terminal linked at LINK
#   sim_start_com SIM N WORK [SIM OPTIONS...]         the same as COM N of $WINEPREFIX
#   sim_alias_com N                                   COM N as a further name for it
#   sim_stop                                          stops it (by its process id), undoes links
#   median                                            of the numbers on standard input
#   print_unpaced TITLE TIMES_FILE AIM                median and slowest of unpaced readouts
#   print_wire_ratio TITLE MEDIAN_MS COUNT            paced readout time over the wire time
#   print_readout_cost TITLE RATE COUNT COMMAND...     wakes and CPU per readout
#   print_startup_cost NAME N TITLE TOOL... -- ARGS   a short command from exec to exit
#   soak_option OPTION VALUE, check_soak_readouts NAME  the soak scripts' shared options
#
# While the simulator runs, SIM_PID holds its process id and SIM_SLAVE the terminal's path. Each
# function says what went wrong on standard error and returns non-zero; the caller decides
# whether to end.

KELVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# --- Build paths ------------------------------------------------------------------------------

# The presets' trees, unless the environment names others.
KELVANE_NATIVE_DIR=${KELVANE_NATIVE_BUILD_DIR:-$KELVANE_ROOT/build/native}
KELVANE_WINDOWS_DIR=${KELVANE_WINDOWS_BUILD_DIR:-$KELVANE_ROOT/build/windows}

# Sets CLI and SIM from a native build tree; says which is missing and fails otherwise.
#   locate_native_tools SCRIPT_NAME BUILD_DIR
locate_native_tools() {
    local name=$1 build=$2 tool
    CLI=$build/tools/kelvane-cli
    SIM=$build/sim/kelvane-sim
    for tool in "$CLI" "$SIM"; do
        [ -x "$tool" ] || { echo "$name: $tool not found; build first (cmake --build $build)" >&2; return 2; }
    done
}

# Sets SIM, EXE and DRIVER from the native and Windows build trees and PREFIX (default: the
# Windows tree's wineprefix), all absolute as Wine wants them; says which is missing and fails
# otherwise.
#   locate_wine_tools SCRIPT_NAME NATIVE_DIR WINDOWS_DIR [PREFIX]
locate_wine_tools() {
    local name=$1 native windows file
    native=$(realpath -m "$2") windows=$(realpath -m "$3")
    PREFIX=$(realpath -m "${4:-$windows/wineprefix}")
    SIM=$native/sim/kelvane-sim
    EXE=$windows/app/kelvane.exe
    DRIVER=$windows/tests/windows/e2e/kelvane_driver.exe
    for file in "$SIM" "$EXE" "$DRIVER"; do
        [ -f "$file" ] || { echo "$name: $file not found; build first" >&2; return 2; }
    done
}

# --- The simulator ----------------------------------------------------------------------------

SIM_PID=
SIM_SLAVE=
SIM_LINK=
SIM_SAVED_LINK= # what the COM link pointed at before, put back by sim_stop
SIM_ALIASES=()

# Starts SIM with the options and waits until LINK points at the terminal it serves; its output
# goes to WORK/sim.out (the terminal's path first) and WORK/sim.err.
#   sim_start SIM LINK WORK [SIM OPTIONS...]
sim_start() {
    local sim=$1 link=$2 work=$3
    shift 3
    [ -x "$sim" ] || { echo "no simulator at $sim (build kelvane-sim natively)" >&2; return 1; }
    "$sim" --link "$link" "$@" >"$work/sim.out" 2>"$work/sim.err" &
    SIM_PID=$!
    SIM_LINK=$link
    for _ in $(seq 200); do
        SIM_SLAVE=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
        if [ -n "$SIM_SLAVE" ] && [ -L "$link" ] && [ "$(readlink "$link")" = "$SIM_SLAVE" ]; then
            return 0
        fi
        if ! kill -0 "$SIM_PID" 2>/dev/null; then
            echo "kelvane-sim ended early: $(cat "$work/sim.err")" >&2
            SIM_PID=
            return 1
        fi
        sleep 0.05
    done
    echo "kelvane-sim did not start" >&2
    return 1
}

# The same with the terminal as COM N of $WINEPREFIX.
#   sim_start_com SIM N WORK [SIM OPTIONS...]
sim_start_com() {
    local sim=$1 number=$2 work=$3
    shift 3
    : "${WINEPREFIX:?WINEPREFIX not set}"
    mkdir -p "$WINEPREFIX/dosdevices"
    # Wine's mount manager points comN at /dev/ttyS(N-1) when a Wine session starts, replacing
    # any link made before. So the session comes first and is kept running (a persistent
    # wineserver, ended by wine-env.sh), and the link is made afterwards.
    wineserver -p >/dev/null 2>&1 || true # fails when one runs already, which is as good
    wine cmd.exe /c exit >/dev/null 2>&1 || true
    local link="$WINEPREFIX/dosdevices/com$number"
    if [ -L "$link" ]; then
        SIM_SAVED_LINK=$(readlink "$link")
    elif [ -e "$link" ]; then
        echo "$link exists and is no link" >&2
        return 1
    fi
    # The timeout only guards against a script that dies without its cleanup.
    sim_start "$sim" "$link" "$work" --timeout 7200 "$@"
}

# Makes COM N of $WINEPREFIX a further name for the running simulator's terminal.
#   sim_alias_com N
sim_alias_com() {
    local alias="$WINEPREFIX/dosdevices/com$1"
    if [ -e "$alias" ] && [ ! -L "$alias" ]; then
        echo "$alias exists and is no link" >&2
        return 1
    fi
    ln -sfn "$SIM_SLAVE" "$alias"
    SIM_ALIASES+=("$alias")
}

# Stops the simulator (which removes its link), removes the aliases and puts back what a COM
# link pointed at before.
sim_stop() {
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        SIM_PID=
    fi
    local alias
    for alias in "${SIM_ALIASES[@]}"; do rm -f "$alias"; done
    SIM_ALIASES=()
    if [ -n "$SIM_LINK" ] && [ -n "$SIM_SAVED_LINK" ] && [ ! -e "$SIM_LINK" ]; then
        ln -sfn "$SIM_SAVED_LINK" "$SIM_LINK"
    fi
    SIM_LINK=
    SIM_SAVED_LINK=
    SIM_SLAVE=
}

# --- Benchmark statistics ---------------------------------------------------------------------

# The paced benchmark's line: the analyzer's default, 10 bits per character on the wire.
BENCH_PACED_BAUD=9600
BENCH_PACED_FRAMING=7E1
BENCH_PACED_BITS=10
# Characters on the wire in one full readout (25 exchanges, commands and replies).
BENCH_READOUT_CHARACTERS=886

# The median of the numbers on standard input, one a line; "nan" when there are none.
median() {
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# "TITLEunpaced: N readouts of 25 exchanges, median M ms, slowest S ms (AIM)" for the readout
# times in TIMES_FILE, one a line.
#   print_unpaced TITLE TIMES_FILE AIM
print_unpaced() {
    local slowest
    slowest=$(sort -n "$2" | tail -n 1)
    echo "${1}unpaced: $(wc -l <"$2") readouts of 25 exchanges, median $(median <"$2") ms," \
        "slowest ${slowest:-nan} ms ($3)"
}

# "TITLEpaced 9600 bit/s 7E1: COUNT readouts, median MEDIAN ms, wire time ..., ratio R (aim: at
# most 1.03)": the paced readout time over the wire time of a full readout's characters.
#   print_wire_ratio TITLE MEDIAN_MS COUNT
print_wire_ratio() {
    awk -v title="$1" -v ms="$2" -v n="$3" -v baud="$BENCH_PACED_BAUD" \
        -v framing="$BENCH_PACED_FRAMING" -v bits="$BENCH_PACED_BITS" \
        -v chars="$BENCH_READOUT_CHARACTERS" 'BEGIN {
        wire = chars * bits / baud * 1000
        printf "%spaced %d bit/s %s: %d readouts, median %s ms, wire time of %d characters %.1f ms, ratio %.3f (aim: at most 1.03)\n", title, baud, framing, n, ms, chars, wire, ms / wire
    }'
}

# The voluntary context switches (the reader's wakes) and the CPU time of the command's process,
# as "WAKES CPU_MS", from the kernel's resource usage of the finished process.
#   process_cost COMMAND...
process_cost() {
    python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(usage.ru_nvcsw, (usage.ru_utime + usage.ru_stime) * 1000)
PY
}

# "TITLEwakes and CPU per readout at RATE: ..." from two runs of a tool against the running
# simulator, one readout and 1 + COUNT readouts, so that what the process costs to start and end
# drops out.
#   print_readout_cost TITLE RATE COUNT COMMAND...   (COMMAND without --count)
print_readout_cost() {
    local title=$1 rate=$2 count=$3 one many
    shift 3
    one=$(process_cost "$@" --count 1)
    many=$(process_cost "$@" --count $((count + 1)))
    awk -v title="$title" -v rate="$rate" -v n="$count" -v one="$one" -v many="$many" 'BEGIN {
        split(one, a, " "); split(many, b, " ")
        printf "%sper readout at %s: %.0f wakes (voluntary context switches), %.2f ms CPU (%d readouts)\n", title, rate, (b[1] - a[1]) / n, (b[2] - a[2]) / n, n
    }'
}

# "TITLEstart-up of NAME: median W ms wall, C ms CPU (N runs), L shared libraries" for each
# TITLE and TOOL: what a short command costs from exec to exit, the dynamic loading included. The
# tools run in turn, run by run, so that the machine's other load falls on them alike.
#   print_startup_cost NAME N TITLE TOOL [TITLE TOOL...] -- ARGUMENTS...
print_startup_cost() {
    python3 - "$@" <<'PY'
import os, statistics, subprocess, sys, time
name, count, rest = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
split = rest.index("--")
tools, arguments = list(zip(rest[:split:2], rest[1:split:2])), rest[split + 1:]
walls, cpus = {t: [] for t in tools}, {t: [] for t in tools}
for _ in range(count):
    for tool in tools:
        started = time.perf_counter()
        child = subprocess.Popen([tool[1], *arguments], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)
        child.returncode = 0
        walls[tool].append((time.perf_counter() - started) * 1000)
        cpus[tool].append((usage.ru_utime + usage.ru_stime) * 1000)
for tool in tools:
    libraries = subprocess.run(["ldd", tool[1]], capture_output=True, text=True).stdout.count("=>")
    print(f"{tool[0]}start-up of {name}: median {statistics.median(walls[tool]):.2f} ms wall, "
          f"{statistics.median(cpus[tool]):.2f} ms CPU ({count} runs), {libraries} shared libraries")
PY
}

# --- Soak options -----------------------------------------------------------------------------

SOAK_READOUTS=1000
SOAK_SEED=1
SOAK_RATE=0.3
SOAK_KEEP= # a folder to keep the run's files in

# Takes one of the options both soak scripts have (--readouts, --seed, --fault-rate, --keep);
# false for another option.
#   soak_option OPTION VALUE
soak_option() {
    case "$1" in
    --readouts) SOAK_READOUTS=$2 ;;
    --seed) SOAK_SEED=$2 ;;
    --fault-rate) SOAK_RATE=$2 ;;
    --keep) SOAK_KEEP=$2 ;;
    *) return 1 ;;
    esac
}

#   check_soak_readouts SCRIPT_NAME
check_soak_readouts() {
    [[ "$SOAK_READOUTS" =~ ^[1-9][0-9]{0,6}$ ]] ||
        { echo "$1: --readouts must be 1 to 9999999" >&2; return 2; }
}
