#!/bin/sh
# Figures of many sites sending to one store; prints them and passes or fails nothing.
#   N sites on this machine (default 20), each a kelvane-cli serve of simulated analyzers
#   (default 8, --simulate) with its Prometheus in agent mode (the shipped agent.yml) and its
#   InfluxDB writer (a tag per site), against one central Prometheus (remote-write receiver)
#   and one central influxd: what the centrals ingest (samples or points per second), their CPU
#   and memory per site and per analyzer, the disk per analyzer per day, the delay from a readout
#   to the central (p50, p99); then the bytes a readout takes in the InfluxDB spool and the hours
#   1G holds. docs/fleet.md gives the figures of a run and how they extrapolate.
# Usage: scripts/bench-fleet.sh [BUILD_DIR] [SITES] [ANALYZERS] [SECONDS] [INTERVAL] [SCRAPE]
#   (defaults: build/native 20 8 60 1 10s)
set -eu
build=${1:-build/native}
exec python3 "$(dirname "$0")/lib/bench-fleet.py" "$build" "${2:-20}" "${3:-8}" "${4:-60}" \
    "${5:-1}" "${6:-10s}"
