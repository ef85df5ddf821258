#!/usr/bin/env bash
# The end-to-end test of kelvane.exe as one test: kelvane-sim serves the analyzer on a pseudo-
# terminal that the Wine prefix sees as COM1, kelvane_driver starts kelvane.exe, reads out, checks
# title, table and registry, closes it and checks the exit code. Run inside scripts/wine-env.sh.
#   run_e2e.sh --sim PATH --exe PATH --driver PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
: "${WINEPREFIX:?run through scripts/wine-env.sh (WINEPREFIX not set)}"

sim= exe= driver=
while [ $# -gt 0 ]; do
    case "$1" in
    --sim) sim=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    *) echo "usage: run_e2e.sh --sim PATH --exe PATH --driver PATH" >&2; exit 2 ;;
    esac
done
for file in "$sim" "$exe" "$driver"; do
    [ -f "$file" ] || { echo "run_e2e.sh: missing $file" >&2; exit 2; }
done

work=$(mktemp -d)
# shellcheck source=scripts/lib/common.sh
. "$root/scripts/lib/common.sh"
trap 'sim_stop; rm -rf "$work"' EXIT

sim_start_com "$sim" 1 "$work" --log "$work/sim.log" --seed 5
status=0
"$root/scripts/wine-run.sh" "$driver" e2e --exe "$exe" --sim-log "$work/sim.log" || status=$?
if [ "$status" != 0 ]; then
    echo "--- simulator log (last lines)"
    tail -n 40 "$work/sim.log" || true
fi
exit "$status"
