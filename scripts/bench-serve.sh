#!/bin/sh
# Figures of kelvane-cli serve; prints them and passes or fails nothing.
#   0. 32 kelvane-sim processes paced at 9600 bit/s 7E1: the CPU, page faults and voluntary
#      context switches of one /metrics answer asked for again and again on one connection, and
#      (with wrk) its CPU and rate under 50 connections; with BENCH_BASELINE_DIR naming the build
#      tree of an earlier version, of both in turn, side by side ("before:", "after:").
#   1. 32 kelvane-sim processes paced at 9600 bit/s 7E1, --interval 1, the logs and the energy
#      state in a folder of the temporary folder (its file system is named): over one window with no
#      HTTP load, each analyzer's worst readout time over the wire time of the 886 characters
#      exchanged (aim: every analyzer at most 1.02) and serve's CPU per readout; then /metrics and
#      /api/v1/analyzers latency p50/p99 under 50 concurrent loopback clients (aim: p99 at most
#      10 ms), and the worst readouts while under that load.
#   3. MQTT off and on in turn, three runs each (a Mosquitto broker of its own on loopback):
#      publish latency from the end of a readout to its arrival at a subscriber, p50/p99 (aim: p99
#      at most 20 ms), and the CPU serve, its publisher and the broker spend per readout, as
#      medians of the runs.
#   4. The energy state on a disk (as root an ext4 image of its own on a loop device, whose
#      writes are counted), on tmpfs and nowhere, in turn in one run, at 32 and 128 paced
#      analyzers publishing to MQTT: serve's CPU per readout (aim: on the disk within 10 % of
#      none), end of readout to a subscriber p50/p99 (aim: on the disk within 1.5 x of none at
#      p99), and the device's bytes per save and per day per analyzer; with BENCH_BASELINE_DIR
#      the earlier build on the disk beside.
#   5. /metrics over plain HTTP and over TLS at 1 and 50 connections (wrk), beside Debian's
#      prometheus-node-exporter given the same web config (aim: TLS at one connection within
#      3 x of plain HTTP's p50); with BENCH_BASELINE_DIR the earlier build's TLS beside.
#   2. Resident memory with 32 analyzers and a full history of the size 24 h at 10 s gives
#      (8640 readouts each), filled by unpaced kelvane-sim processes at a short interval
#      (aim: at most 64 MB).
# BENCH_SERVE_PARTS=metrics,paced,mqtt,state,tls,memory picks parts (default all).
# Usage: scripts/bench-serve.sh [BUILD_DIR] [PACED_SECONDS]
set -eu
build=${1:-build/native}
exec python3 "$(dirname "$0")/lib/bench-serve.py" "$build" "${2:-30}"
