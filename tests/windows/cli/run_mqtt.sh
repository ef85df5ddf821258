#!/usr/bin/env bash
# kelvane-cli.exe serve under Wine, reading kelvane-sim (mapped by scripts/with-sim.sh as COM
# $KELVANE_SIM_COM), publishes to a real Mosquitto on this (Linux) side's loopback:
#   run_mqtt.sh --exe KELVANE-CLI.EXE --native NATIVE-KELVANE-CLI
# the retained state is the served image (its items as the native tool reads them), availability
# and status are online, the Home Assistant discovery configs arrive; a broker restart is
# survived (everything is published again to the new broker); a killed kelvane-cli.exe leaves
# its last will (status offline).
set -euo pipefail

exe= native=
while [ $# -gt 0 ]; do
    case "$1" in
    --exe) exe=$2; shift 2 ;;
    --native) native=$2; shift 2 ;;
    *) echo "usage: run_mqtt.sh --exe EXE --native CLI" >&2; exit 2 ;;
    esac
done
: "${KELVANE_SIM_COM:?run through scripts/with-sim.sh}" "${KELVANE_SIM_IMAGE:?}"
slave=$(readlink "$WINEPREFIX/dosdevices/com$KELVANE_SIM_COM")
com=COM$KELVANE_SIM_COM
work=$(mktemp -d)
broker_pid= serve_pid=
cleanup() {
    local pid
    for pid in $serve_pid $broker_pid; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence false" # a restarted broker knows nothing: the agent must publish again
    [ "$(id -u)" != 0 ] || echo "user root"
} >"$work/mosquitto.conf"
broker_start() {
    /usr/sbin/mosquitto -c "$work/mosquitto.conf" >>"$work/mosquitto.log" 2>&1 &
    broker_pid=$!
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null &&
            return 0
        sleep 0.05
    done
    fail "mosquitto did not start: $(cat "$work/mosquitto.log")"
    return 1
}
broker_stop() {
    kill "$broker_pid" && wait "$broker_pid" 2>/dev/null || true
    broker_pid=
}
# The retained message of TOPIC (empty when there is none within the wait).
retained() {
    mosquitto_sub -h 127.0.0.1 -p "$port" -t "$1" --retained-only -C 1 -W "${2:-2}" 2>/dev/null ||
        true
}
# Waits until TOPIC's retained message is PAYLOAD (a pattern for grep -E); false after 20 s.
await_retained() {
    local _
    for _ in $(seq 20); do
        retained "$1" 1 | grep -qxE "$2" && return 0
    done
    return 1
}

# What the state must carry: the native tool's readout of the same simulator.
"$native" read --port "$slave" --format json >"$work/json.native" 2>/dev/null ||
    fail "the native tool could not read the simulator"

broker_start
echo "== serve publishes"
# Through timeout, as the other Windows tests; the Windows process is timeout's child.
timeout 120 wine "$exe" serve --port "hall=$com" --interval 0.5 --listen 127.0.0.1:0 \
    --mqtt "mqtt://127.0.0.1:$port" >"$work/out" 2>"$work/err" &
serve_pid=$!
await_retained kelvane/hall/state '\{.*\}' || fail "no retained state: $(cat "$work/err")"
retained kelvane/hall/state >"$work/state"
check_published() {
    python3 - "$work/state" "$work/json.native" <<'PY' || fail "$1: the state is not the served image"
import json, sys
state = json.load(open(sys.argv[1]))
native = json.loads(open(sys.argv[2]).readline())
sys.exit(0 if state["items"] == native["items"] else 1)
PY
    [ "$(retained kelvane/hall/availability)" = online ] || fail "$1: availability not online"
    [ "$(retained kelvane/status)" = online ] || fail "$1: status not online"
    local config
    config=$(retained homeassistant/sensor/kelvane_hall_voltage_l1/config)
    python3 -c '
import json, sys
config = json.loads(sys.argv[1])
assert config["state_topic"] == "kelvane/hall/state", config
assert config["unique_id"] == "kelvane_hall_voltage_l1", config
assert config["unit_of_measurement"] == "V", config
' "$config" 2>/dev/null || fail "$1: no discovery config for voltage L1 ($config)"
}
check_published "first broker"

echo "== the broker restarts"
broker_stop
broker_start
await_retained kelvane/status online || fail "no status online after the broker restarted"
await_retained kelvane/hall/state '\{.*\}' || fail "no state after the broker restarted"
retained kelvane/hall/state >"$work/state"
check_published "restarted broker"

echo "== kelvane-cli.exe is killed"
windows_pid=$(pgrep -P "$serve_pid" | head -n 1)
[ -n "$windows_pid" ] || fail "no Windows process under $serve_pid"
kill -KILL "$windows_pid"
wait "$serve_pid" 2>/dev/null || true
serve_pid=
# The broker publishes the will once it sees the connection gone.
await_retained kelvane/status offline || fail "no last will: status is $(retained kelvane/status)"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
