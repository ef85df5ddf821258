#!/bin/sh
# Figures of the dashboard's traffic; prints them and passes or fails nothing.
#   8 unpaced kelvane-sim processes fill serve's history to the size 24 h at 10 s gives (8640
#   readouts each); then the bytes on the wire (HTTP heads and bodies) of
#   - before: what the page fetched up to now, an answer of /history?item= per plotted item and
#     analyzer, unzipped, on the first load and again every 60th poll;
#   - after: one /trend answer per analyzer, gzipped, on the first load, and on each later poll
#     only the readouts after the last one held (/trend?after=);
#   the list of analyzers and the page's own files either way. Aim: the first load at most 3 MB,
#   a later poll a few kilobytes.
#   Then the 30-day view of 8 simulated analyzers over 30 days of statistics (hours, days and the
#   last day's minutes written into serve's database): the answers of every card, and the page
#   itself in headless Chromium at 1280 x 800 (first load, the next 75 s, scrolled through every
#   card). Aim: the first load a few hundred kB.
# Usage: [BENCH_DASHBOARD_PARTS=history,statistics] scripts/bench-dashboard.sh [BUILD_DIR]
set -eu
build=${1:-build/native}
exec python3 "$(dirname "$0")/lib/bench-dashboard.py" "$build"
