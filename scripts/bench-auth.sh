#!/bin/sh
# Figures of serve's basic authentication over TLS; prints them and passes or fails nothing.
# serve --simulate 1 behind a web config with one user whose bcrypt hash has cost 10; requests
# to /metrics over TLS without credentials, with a wrong password, with an unknown user and with
# the right password, interleaved, each from a loopback address of its own (127.0.0.2 and up, so
# no address reaches the slowdown of repeated failures): the median and p90 time of each kind.
# The three with credentials cost one bcrypt check each and should take the same time.
# Usage: scripts/bench-auth.sh [BUILD_DIR] [REQUESTS_PER_KIND]
set -eu
build=${1:-build/native}
exec python3 "$(dirname "$0")/lib/bench-auth.py" "$build" "${2:-40}"
