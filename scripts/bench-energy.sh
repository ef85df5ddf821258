#!/bin/sh
# Figures of serve's history from the logs and of its energy state; prints them and passes or
# fails nothing.
#   1. Start time of serve (launch until it serves) for 32 analyzers, each with a CSV log of 30
#      days at 10 s (259200 rows, some 180 MB; one file under 32 names, hard links, so the disk
#      holds it once and the page cache is warm), against the same with empty logs; and how many
#      readouts the history holds right after the start (aim: the last 24 h, 8640 each).
#   2. Resident memory of serve with 32 simulated analyzers, each with a state file of 400 days,
#      against the same with no state folder, and its change over the run (aim: no growth from the
#      energy state beyond its fixed size).
# Usage: scripts/bench-energy.sh [BUILD_DIR] [SECONDS]
set -eu
build=${1:-build/native}
exec python3 "$(dirname "$0")/lib/bench-energy.py" "$build" "${2:-20}"
