#!/bin/sh
# Figures of kelvane-cli serve; prints them and passes or fails nothing.
#   0. 32 kelvane-sim processes paced at 9600 bit/s 7E1: the CPU, page faults and voluntary
#      context switches of one /metrics answer asked for again and again on one connection; with
#      BENCH_BASELINE_DIR naming the build tree of an earlier version, of both in turn, side by
#      side ("before:", "after:"). BENCH_SERVE_PARTS=metrics ends there.
#   1. 32 kelvane-sim processes paced at 9600 bit/s 7E1, --interval 1: over one window with no
#      HTTP load, each analyzer's worst readout time over the wire time of the 886 characters
#      exchanged (aim: every analyzer at most 1.02) and serve's CPU per readout; then /metrics and
#      /api/v1/analyzers latency p50/p99 under 50 concurrent loopback clients (aim: p99 at most
#      10 ms), and the worst readouts while under that load.
#   3. MQTT off and on in turn, three runs each (a Mosquitto broker of its own on loopback):
#      publish latency from the end of a readout to its arrival at a subscriber, p50/p99 (aim: p99
#      at most 20 ms), and the CPU serve, its publisher and the broker spend per readout, as
#      medians of the runs.
#   2. Resident memory with 32 analyzers and a full history of the size 24 h at 10 s gives
#      (8640 readouts each), filled by unpaced kelvane-sim processes at a short interval
#      (aim: at most 64 MB).
# Usage: scripts/bench-serve.sh [BUILD_DIR] [PACED_SECONDS]
set -eu
build=${1:-build/native}
exec python3 "$(dirname "$0")/lib/bench-serve.py" "$build" "${2:-30}"
