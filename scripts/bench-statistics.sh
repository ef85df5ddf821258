#!/bin/sh
# Figures of serve's long-term statistics; prints them and passes or fails nothing.
#   1. The writer's minute: one transaction adding a minute of 1, 8 and 32 analyzers (with their
#      hours and days, and the retention's deletes) in steady state: wall time with the commit's
#      fsync, CPU, and bytes handed to the system (the WAL's pages).
#   2. The disk a year of one analyzer takes: 35 days of minutes, a year of hours and days, in all
#      and per table; and the size of a 30-day answer by hour (every item), plain and gzipped.
#   3. The CPU an analyzer's thread spends on a readout given to the statistics.
# The database goes into BENCH_DIR (default: a fresh folder under /var/tmp, a real disk, where
# an fsync costs what it costs on the box).
# Usage: scripts/bench-statistics.sh [BUILD_DIR]
set -eu
build=${1:-build/native}
bench=$build/tests/bench/statistics_bench
[ -x "$bench" ] || { echo "bench-statistics: $bench not found; build first (cmake --build $build)" >&2; exit 2; }
dir=${BENCH_DIR:-$(mktemp -d /var/tmp/kelvane-bench-statistics-XXXXXX)}
trap 'rm -rf "$dir"' EXIT
"$bench" "$dir"
