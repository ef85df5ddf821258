#!/usr/bin/env bash
# Runs a command while COM ports of the Wine prefix are configured the way a Wine user does it:
#   scripts/wine-ports.sh --com N [--com M]... -- COMMAND...
# Each dosdevices/comN link (made beforehand, e.g. by with-sim.sh) is entered under
# HKLM\Software\Wine\Ports, and the Wine session is restarted so that Wine's mount manager lists
# the ports under HARDWARE\DEVICEMAP\SERIALCOMM. The command sees KELVANE_WINE_PORTS, the numbers
# separated by blanks. Afterwards the entries are removed and the session restarted again.
set -euo pipefail
: "${WINEPREFIX:?run through scripts/wine-env.sh (WINEPREFIX not set)}"
ports_key='HKLM\Software\Wine\Ports'

numbers=()
while [ $# -gt 0 ]; do
    case "$1" in
    --com) [ $# -ge 2 ] || break; numbers+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
    esac
done
[ ${#numbers[@]} -gt 0 ] && [ $# -gt 0 ] ||
    { echo "usage: wine-ports.sh --com N [--com M]... -- COMMAND..." >&2; exit 2; }

entered=()
cleanup() {
    for number in "${entered[@]}"; do
        wine reg delete "$ports_key" /v "COM$number" /f >/dev/null 2>&1 || true
    done
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}
trap cleanup EXIT

for number in "${numbers[@]}"; do
    [[ "$number" =~ ^[1-9][0-9]{0,2}$ ]] && [ "$number" -le 256 ] ||
        { echo "wine-ports.sh: not a COM number: $number" >&2; exit 2; }
    target=$(readlink "$WINEPREFIX/dosdevices/com$number") ||
        { echo "wine-ports.sh: no dosdevices/com$number link" >&2; exit 1; }
    wine reg add "$ports_key" /v "COM$number" /d "$target" /f >/dev/null 2>&1
    entered+=("$number")
done
# The mount manager reads the entries when a session starts.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true

export KELVANE_WINE_PORTS="${numbers[*]}"
status=0
"$@" || status=$?
exit "$status"
