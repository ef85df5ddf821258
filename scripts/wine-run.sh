#!/usr/bin/env bash
# Runs a Windows executable under Wine in the build's own prefix, on the test display.
# Used as the cross build's test emulator; scripts/wine-env.sh sets up prefix and display.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${WINEPREFIX:?run through scripts/wine-env.sh (WINEPREFIX not set)}"
: "${DISPLAY:?run through scripts/wine-env.sh (DISPLAY not set)}"
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
