#!/usr/bin/env bash
# Runs a command while kelvane-sim plays the analyzer on a pseudo-terminal that the Wine prefix
# sees as a COM port:
#   scripts/with-sim.sh --sim PATH --com N [--alias M]... [SIM OPTIONS...] -- COMMAND...
# The terminal is linked as $WINEPREFIX/dosdevices/comN (and comM for every alias). Unless the
# simulator options name an image, it serves a fixed pattern image. The command sees
#   KELVANE_SIM_COM      N
#   KELVANE_SIM_ALIASES  the alias numbers, separated by blanks
#   KELVANE_SIM_IMAGE    the served image as 548 hexadecimal digits (unless --image-file)
#   KELVANE_SIM_PID      the simulator's process id (SIGUSR1 makes the terminal vanish, SIGUSR2
#                        brings it back behind comN)
#   KELVANE_SIM_LOG      the simulator's log (what it received and served, vanish, reappear)
# The simulator is stopped (by its process id) and the links removed when the command ends; the
# command's exit code is returned.
set -euo pipefail

usage() {
    echo "usage: with-sim.sh --sim PATH --com N [--alias M]... [SIM OPTIONS...] -- COMMAND..." >&2
    exit 2
}

: "${WINEPREFIX:?run through scripts/wine-env.sh (WINEPREFIX not set)}"

sim=
com=
aliases=()
sim_args=()
image_hex=
image_file=0
while [ $# -gt 0 ]; do
    case "$1" in
    --sim) [ $# -ge 2 ] || usage; sim=$2; shift 2 ;;
    --com) [ $# -ge 2 ] || usage; com=$2; shift 2 ;;
    --alias) [ $# -ge 2 ] || usage; aliases+=("$2"); shift 2 ;;
    --image-hex) [ $# -ge 2 ] || usage; image_hex=$2; shift 2 ;;
    --image-file) [ $# -ge 2 ] || usage; image_file=1; sim_args+=("$1" "$2"); shift 2 ;;
    --) shift; break ;;
    *) sim_args+=("$1"); shift ;;
    esac
done
[ -n "$sim" ] && [ -n "$com" ] && [ $# -gt 0 ] || usage
for number in "$com" "${aliases[@]}"; do
    [[ "$number" =~ ^[1-9][0-9]{0,2}$ ]] && [ "$number" -le 256 ] ||
        { echo "with-sim.sh: not a COM number: $number" >&2; exit 2; }
done
[ -x "$sim" ] || { echo "with-sim.sh: no simulator at $sim (build kelvane-sim natively)" >&2; exit 2; }

if [ "$image_file" = 0 ] && [ -z "$image_hex" ]; then
    # Every byte differs from its neighbours, so a byte out of place shows.
    for ((i = 0; i < 274; i++)); do image_hex+=$(printf '%02x' $(((i * 37 + 11) & 255))); done
fi
[ -z "$image_hex" ] || sim_args+=(--image-hex "$image_hex")

devices="$WINEPREFIX/dosdevices"
mkdir -p "$devices"
link="$devices/com$com"
work=$(mktemp -d)
sim_pid=
made_aliases=()
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    for alias in "${made_aliases[@]}"; do rm -f "$alias"; done
    rm -rf "$work"
}
trap cleanup EXIT

# The timeout only guards against a wrapper that dies without its cleanup.
"$sim" --link "$link" --timeout 1800 --log "$work/sim.log" "${sim_args[@]}" >"$work/out" \
    2>"$work/err" &
sim_pid=$!
slave=
for _ in $(seq 100); do
    slave=$(head -n 1 "$work/out" 2>/dev/null || true)
    [ -n "$slave" ] && [ -L "$link" ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        echo "with-sim.sh: kelvane-sim ended early: $(cat "$work/err")" >&2
        sim_pid=
        exit 1
    fi
    sleep 0.1
done
[ -n "$slave" ] && [ -L "$link" ] || { echo "with-sim.sh: kelvane-sim did not start" >&2; exit 1; }

for number in "${aliases[@]}"; do
    alias="$devices/com$number"
    if [ -e "$alias" ] && [ ! -L "$alias" ]; then
        echo "with-sim.sh: $alias exists and is no link" >&2
        exit 1
    fi
    ln -sfn "$slave" "$alias"
    made_aliases+=("$alias")
done

export KELVANE_SIM_COM=$com
export KELVANE_SIM_ALIASES="${aliases[*]}"
export KELVANE_SIM_PID=$sim_pid
export KELVANE_SIM_LOG=$work/sim.log
if [ -n "$image_hex" ]; then export KELVANE_SIM_IMAGE=$image_hex; fi

status=0
"$@" || status=$?
exit "$status"
