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
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/common.sh
. "$here/lib/common.sh"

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

work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT

sim_start_com "$sim" "$com" "$work" --log "$work/sim.log" "${sim_args[@]}" ||
    { echo "with-sim.sh: kelvane-sim did not start" >&2; exit 1; }
for number in "${aliases[@]}"; do
    sim_alias_com "$number" || exit 1
done

export KELVANE_SIM_COM=$com
export KELVANE_SIM_ALIASES="${aliases[*]}"
export KELVANE_SIM_PID=$SIM_PID
export KELVANE_SIM_LOG=$work/sim.log
if [ -n "$image_hex" ]; then export KELVANE_SIM_IMAGE=$image_hex; fi

status=0
"$@" || status=$?
exit "$status"
