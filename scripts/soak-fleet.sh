#!/bin/sh
# A long outage of InfluxDB with serve restarted and killed during it: every readout arrives
# from the spool once the database returns (exit 1 when one is missing or doubled).
#   serve --simulate ANALYZERS --interval INTERVAL --state-dir ... --influx-buffer 4M against a
#   central influxd that is away for OUTAGE seconds (default 600); serve stopped by SIGTERM after a
#   third of it, started again and killed by SIGKILL after the second third, started once more;
#   then the database returns. The test command has a short form of this (ServeInflux.OverTls...).
# Usage: scripts/soak-fleet.sh [BUILD_DIR] [ANALYZERS] [OUTAGE_SECONDS] [INTERVAL]
set -eu
build=${1:-build/native}
exec python3 "$(dirname "$0")/lib/soak-fleet.py" "$build" "${2:-8}" "${3:-600}" "${4:-1}"
