#!/usr/bin/env bash
# kelvane-cli.exe serve under Wine where Windows differs from Linux:
#   run_serve_edges.sh --exe KELVANE-CLI.EXE [PART...]
# PART is one of (default: all but influx)
#   names    no file named after an analyzer is a device: the default name of --port COM5 logs
#            into COM5-port.csv and keeps COM5-port.energy; AUX, NUL, CON, PRN, LPT1 and
#            COM5 as names are refused before anything is opened
#   ports    one port in every spelling (COM40, com40, COM40:, \\.\COM40, \\?\COM40) is one port
#   secrets  a password file as Notepad, PowerShell 5.1 and cmd write it, and a password with
#            characters beyond ASCII from the environment, against a Mosquitto with a login
#   messages a broker that is not there, and an address other machines reach
#   influx   an InfluxDB that takes the connection and never answers: Ctrl-C still ends serve
# names, ports and secrets need kelvane-sim as COM5 with the alias COM40 (scripts/with-sim.sh
# --com 5 --alias 40); messages and influx read the built-in simulated analyzer.
set -euo pipefail

exe=
parts=()
while [ $# -gt 0 ]; do
    case "$1" in
    --exe) exe=$2; shift 2 ;;
    names | ports | secrets | messages | influx) parts+=("$1"); shift ;;
    *) echo "usage: run_serve_edges.sh --exe EXE [names|ports|secrets|messages|influx]..." >&2; exit 2 ;;
    esac
done
[ -n "$exe" ] || { echo "usage: run_serve_edges.sh --exe EXE [PART...]" >&2; exit 2; }
[ ${#parts[@]} -gt 0 ] || parts=(names ports secrets messages)
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
wanted() { [[ " ${parts[*]} " == *" $1 "* ]]; }
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# In the background through timeout, which also passes Ctrl-C (SIGINT) on (a background job would
# otherwise start with SIGINT ignored, and Wine then never turns it into a Ctrl-C); stdout and
# stderr into $work/out and $work/err. The job's id is in $serve_pid.
serve_background() {
    timeout 120 wine "$exe" serve "$@" >"$work/out" 2>"$work/err" &
    serve_pid=$!
    pids+=("$serve_pid")
}
# Waits until $work/err holds TEXT (grep -F); false after SECONDS (default 30).
await_err() {
    local _
    for _ in $(seq $((${2:-30} * 10))); do
        grep -qF -- "$1" "$work/err" && return 0
        sleep 0.1
    done
    return 1
}
# Ctrl-C to the serve in the background; false when it is still running SECONDS later.
stop_serve() {
    local waited=0
    kill -INT "$serve_pid"
    while kill -0 "$serve_pid" 2>/dev/null; do
        [ "$waited" -lt $((${1:-20} * 10)) ] || { pkill -KILL -P "$serve_pid"; kill -KILL "$serve_pid"; return 1; }
        sleep 0.1
        waited=$((waited + 1))
    done
    wait "$serve_pid" || return 1
}
# Bounded: a refusal that is missed would run serve for good.
cli_bounded() { timeout 60 wine "$exe" "$@" >"$work/out" 2>"$work/err"; }

if wanted names; then
    echo "== names: no file named after an analyzer is a device"
    : "${KELVANE_SIM_COM:?run through scripts/with-sim.sh --com 5}"
    com=COM$KELVANE_SIM_COM
    mkdir "$work/logs"
    # Its state file would be COM5.energy: the port itself, read as state for good.
    serve_background --port "$com" --interval 0.5 --listen 127.0.0.1:0 --log-dir "Z:$work/logs"
    await_err "serving 1 analyzer" || fail "serve --port $com did not start: $(cat "$work/err")"
    for _ in $(seq 100); do
        [ "$(grep -c '' "$work/logs/$com-port.csv" 2>/dev/null || echo 0)" -ge 3 ] && break
        sleep 0.1
    done
    stop_serve || fail "serve --port $com did not end on Ctrl-C"
    [ "$(grep -c '' "$work/logs/$com-port.csv" 2>/dev/null || echo 0)" -ge 3 ] ||
        fail "no rows in $com-port.csv: $(ls "$work/logs") $(cat "$work/err")"
    [ -s "$work/logs/$com-port.energy" ] || fail "no $com-port.energy: $(ls "$work/logs")"
    grep -qE "$com-port: [0-9]+ readouts? done" "$work/err" || fail "no summary for $com-port"

    # The zip's example, with its log folder here: good as it stands.
    sed "s|^log_dir = 'C:\\\\Kelvane\\\\logs'|log_dir = 'Z:$work/logs'|" \
        "$(dirname "$0")/../../../packaging/windows/serve.toml" >"$work/serve.toml"
    grep -q "^log_dir = 'Z:" "$work/serve.toml" || fail "the example names no log_dir to replace"
    status=0
    cli_bounded serve --config "Z:$work/serve.toml" --check || status=$?
    [ "$status" = 0 ] || fail "serve --check of the example: exit code $status, $(cat "$work/err")"

    for name in AUX nul Con PRN LPT1 "$com" "${com,,}.hall"; do
        for check in --check ""; do
            status=0
            cli_bounded serve --port "$name=$com" --log-dir "Z:$work/logs" $check || status=$?
            [ "$status" = 2 ] || fail "serve --port $name=$com $check: exit code $status, wanted 2"
            grep -qF "the analyzer name '$name' cannot name its log and state files" "$work/err" ||
                fail "serve --port $name=$com $check: $(cat "$work/err")"
        done
    done
fi

if wanted ports; then
    echo "== ports: one port in every spelling"
    for spelling in COM40 com40 COM40: '\\.\COM40' '\\?\COM40'; do
        status=0
        cli_bounded serve --port a=COM40 --port "b=$spelling" --check || status=$?
        [ "$status" = 2 ] || fail "serve --port a=COM40 --port b=$spelling --check: exit code $status"
        grep -qF "the analyzers 'a' and 'b' are given the same port" "$work/err" ||
            fail "--port b=$spelling: $(cat "$work/err")"
    done
    status=0
    cli_bounded serve --port a=COM40: --port 'b=\\?\com40' --listen 127.0.0.1:0 || status=$?
    [ "$status" = 1 ] && grep -qF "are given the same port" "$work/err" ||
        fail "serve with one port twice: exit code $status, $(cat "$work/err")"
fi

if wanted secrets; then
    echo "== secrets: as Windows writes them"
    : "${KELVANE_SIM_COM:?run through scripts/with-sim.sh --com 5}"
    password=$(printf 'gr\xc3\xbc\xc3\x9fe \xe2\x82\xac') # "grüße €"
    broker_port=$(free_port)
    mosquitto_passwd -c -b "$work/passwords" agent "$password" >/dev/null 2>&1 ||
        fail "mosquitto_passwd failed"
    {
        echo "listener $broker_port 127.0.0.1"
        echo "allow_anonymous false"
        echo "password_file $work/passwords"
        [ "$(id -u)" != 0 ] || echo "user root"
    } >"$work/mosquitto.conf"
    /usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
    pids+=("$!")
    for _ in $(seq 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $broker_port), 1)" \
            2>/dev/null && break
        sleep 0.05
    done
    # How each writes "grüße €" and a line end: Notepad's UTF-8 with a mark, PowerShell 5.1's >
    # (UTF-16 little endian with a mark), Out-File -Encoding BigEndianUnicode, cmd's echo pw > f.
    printf '\xef\xbb\xbf%s\r\n' "$password" >"$work/notepad.txt"
    printf '%s\r\n' "$password" | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$work/powershell.txt"
    printf '%s\r\n' "$password" | iconv -f UTF-8 -t UTF-16BE | { printf '\xfe\xff'; cat; } >"$work/bigendian.txt"
    printf '%s \r\n' "$password" >"$work/cmd.txt"
    # The login is refused with a wrong password; with the right one the agent connects.
    connects() {
        await_err "connected to the MQTT broker" 30 && ! grep -q "not authorised" "$work/err"
    }
    for file in notepad powershell bigendian cmd; do
        cat >"$work/$file.toml" <<TOML
[mqtt]
url = "mqtt://agent@127.0.0.1:$broker_port"
password_file = 'Z:$work/$file.txt'
[[analyzer]]
name = "hall"
port = "COM$KELVANE_SIM_COM"
TOML
        serve_background --config "Z:$work/$file.toml" --interval 0.5 --listen 127.0.0.1:0
        connects || fail "the password file as $file writes it: $(cat "$work/err")"
        stop_serve || fail "serve ($file) did not end on Ctrl-C"
    done
    # Wine hands the Unix environment over as Unicode when the Unix side's text is UTF-8.
    LC_ALL=C.UTF-8 KELVANE_MQTT_PASSWORD=$password serve_background --port "hall=COM$KELVANE_SIM_COM" \
        --interval 0.5 --listen 127.0.0.1:0 --mqtt "mqtt://agent@127.0.0.1:$broker_port"
    connects || fail "KELVANE_MQTT_PASSWORD beyond ASCII: $(cat "$work/err")"
    stop_serve || fail "serve (environment) did not end on Ctrl-C"
fi

if wanted messages; then
    echo "== messages: no broker, an open address"
    serve_background --simulate 1 --interval 0.5 --listen 0.0.0.0:0 --mqtt "mqtt://127.0.0.1:$(free_port)"
    await_err "retrying" || fail "no word on the missing broker: $(cat "$work/err")"
    await_err "reachable from other machines" || fail "no warning on 0.0.0.0: $(cat "$work/err")"
    stop_serve || fail "serve did not end on Ctrl-C"
    grep -qF ": Connection refused; retrying" "$work/err" || fail "not 'Connection refused': $(cat "$work/err")"
    grep -qF "reverse proxy" "$work/err" || fail "the warning names no reverse proxy: $(cat "$work/err")"
    ! grep -qE "mqtts://|--web-config" "$work/err" ||
        fail "points to what this build does not have: $(cat "$work/err")"
fi

if wanted influx; then
    echo "== influx: a server that takes the connection and never answers"
    python3 -u -c '
import socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1])
held = []
while True:
    held.append(listener.accept()[0])  # held open, never read, never answered
' >"$work/silent.port" &
    pids+=("$!")
    for _ in $(seq 50); do [ -s "$work/silent.port" ] && break; sleep 0.1; done
    serve_background --simulate 1 --interval 0.5 --listen 127.0.0.1:0 \
        --influx "http://127.0.0.1:$(cat "$work/silent.port")" --influx-db site
    await_err "serving 1 analyzer" || fail "serve --influx did not start: $(cat "$work/err")"
    sleep 3 # a write is under way and waits for its answer
    stop_serve 20 || fail "serve with a silent InfluxDB did not end within 20 s of Ctrl-C"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
