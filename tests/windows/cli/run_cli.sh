#!/usr/bin/env bash
# kelvane-cli.exe under Wine against kelvane-sim, which scripts/with-sim.sh maps as COM
# $KELVANE_SIM_COM (and the alias COM $KELVANE_SIM_ALIASES), serving the image
# $KELVANE_SIM_IMAGE at 9600 bit/s 7E1:
#   run_cli.sh --exe KELVANE-CLI.EXE --native NATIVE-KELVANE-CLI
# read gives the served image in every format (the table, CSV and JSON as the native tool gives
# them from the same simulator, byte for byte, so UTF-8 too); port names and errors; watch writes
# whole rows into its log, survives the port vanishing and coming back, and stops on Ctrl-C;
# serve answers /api/v1/analyzers and /metrics to this (Linux) side with the served values, keeps
# its energy counters so that a kill -9 and a restart never take them back, and writes every whole
# readout to a Linux InfluxDB (Debian's influxd, with a login).
set -euo pipefail

exe= native=
while [ $# -gt 0 ]; do
    case "$1" in
    --exe) exe=$2; shift 2 ;;
    --native) native=$2; shift 2 ;;
    *) echo "usage: run_cli.sh --exe EXE --native CLI" >&2; exit 2 ;;
    esac
done
: "${KELVANE_SIM_COM:?run through scripts/with-sim.sh}" "${KELVANE_SIM_IMAGE:?}" "${KELVANE_SIM_PID:?}"
alias_com=${KELVANE_SIM_ALIASES%% *}
high_alias=${KELVANE_SIM_ALIASES##* } # above COM9, where Windows takes "COMn:" for a file name
slave=$(readlink "$WINEPREFIX/dosdevices/com$KELVANE_SIM_COM")
com=COM$KELVANE_SIM_COM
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
# expect_status WHAT WANTED GOT
expect_status() {
    [ "$2" = "$3" ] || fail "$1: exit code $3, wanted $2 ($(head -c 300 "$work/err"))"
}
cli() { wine "$exe" "$@"; }
# In the background through timeout, which also passes Ctrl-C (SIGINT) on: a script's background
# job would otherwise start with SIGINT ignored, and Wine then never turns it into a Ctrl-C.
cli_background() { timeout 120 wine "$exe" "$@" & }
# The URL serve says it serves at ("serving 2 analyzers at URL"), once it has said it.
serve_url() {
    local url=
    for _ in $(seq 100); do
        url=$(sed -n "s/.*serving $1 at \\(http:[^ ]*\\)\$/\\1/p" "$work/err")
        [ -n "$url" ] && break
        sleep 0.1
    done
    echo "$url"
}
# The native tool reads the simulator's terminal directly: what the Windows tool must print.
reference() { "$native" read --port "$slave" "$@" 2>/dev/null; }
# A CSV or JSON readout without its time and duration.
items_csv() { cut -d, -f3- "$1"; }
items_json() { sed -E 's/^\{"timestamp":"[^"]*","readout_ms":[0-9]+,//' "$1"; }

echo "== read in every format"
status=0; cli read --port "$com" --format hex >"$work/hex" 2>"$work/err" || status=$?
expect_status "read hex" 0 "$status"
[ "$(tr a-f A-F <<<"$KELVANE_SIM_IMAGE")" = "$(tr a-f A-F <"$work/hex")" ] ||
    fail "read --format hex is not the served image"

"$native" show --image-hex "$KELVANE_SIM_IMAGE" >"$work/table.native"
status=0; cli read --port "$com" >"$work/table" 2>"$work/err" || status=$?
expect_status "read table" 0 "$status"
cmp -s "$work/table" "$work/table.native" || fail "the table differs from the native tool's"
grep -q "Leistungsfaktor (cos $(printf '\xcf\x86'))" "$work/table" || fail "no UTF-8 φ in the table"

for format in csv json; do
    reference --format "$format" >"$work/$format.native"
    status=0; cli read --port "$com" --format "$format" >"$work/$format" 2>"$work/err" || status=$?
    expect_status "read $format" 0 "$status"
    cmp -s <("items_$format" "$work/$format") <("items_$format" "$work/$format.native") ||
        fail "read --format $format differs from the native tool's readout of the same image"
done
[ "$(head -n 1 "$work/csv")" = "$(head -n 1 "$work/csv.native")" ] || fail "CSV header differs"
grep -qE '^[0-9T:.+-]+,[0-9]+,' <(sed -n 2p "$work/csv") || fail "no timestamp and readout_ms"
grep -q $'\r' "$work/csv" "$work/table" && fail "CR LF line ends where the native tool has LF"

echo "== port names, --simulate and errors"
for name in "com$KELVANE_SIM_COM" "\\\\.\\COM$alias_com" "$com:" "COM$high_alias:"; do
    status=0; cli read --port "$name" --format hex >"$work/hex" 2>"$work/err" || status=$?
    expect_status "read --port $name" 0 "$status"
    [ "$(tr a-f A-F <<<"$KELVANE_SIM_IMAGE")" = "$(tr a-f A-F <"$work/hex")" ] ||
        fail "read --port $name is not the served image"
done
status=0; cli read --simulate >"$work/out" 2>"$work/err" || status=$?
expect_status "read --simulate" 0 "$status"
[ "$(wc -l <"$work/out")" = 6 ] || fail "read --simulate: no table of six rows"
cli plan 0x473F3FFE >"$work/plan" 2>"$work/err"
"$native" plan 0x473F3FFE | cmp -s - "$work/plan" || fail "plan differs from the native tool's"

# WANTED-EXIT-CODE  MESSAGE-PART  ARGUMENTS...
while IFS='|' read -r wanted message args; do
    read -r -a argv <<<"$args"
    # Bounded: a refusal that is missed would run the command (serve) for good.
    status=0; timeout 30 wine "$exe" "${argv[@]}" >"$work/out" 2>"$work/err" || status=$?
    expect_status "$args" "$wanted" "$status"
    grep -qF -- "$message" "$work/err" || fail "$args: no '$message' in: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "$args: printed data on failure"
done <<EOF
3|serial port 'COM9' does not exist|read --port COM9
2|'/dev/ttyS0' is no COM port name|read --port /dev/ttyS0
2|'COM0' is no COM port name|watch --port COM0 --interval 1
2|'x=COM7x' is no COM port name|serve --port hall=x=COM7x
2|names the device $com on Windows|watch --simulate --interval 1 --count 1 --log Z:$work/$com.csv
2|names the device $com on Windows|watch --port $com --interval 1 --count 1 --log $com:
2|names the device $com on Windows|watch --simulate --interval 1 --count 1 --log Z:$work/${com,,}...log
2|names the device \\\\.\\$com on Windows|watch --simulate --interval 1 --count 1 --log \\\\.\\$com
2|names the device AUX on Windows|watch --simulate --interval 1 --count 1 --log Z:$work/aux.csv
2|names the device LPT1 on Windows|watch --simulate --interval 1 --count 1 --log Z:$work/Lpt1.log
2|is a terminal device|watch --simulate --interval 1 --count 1 --log Z:$slave
2|mqtts:// is not available in the Windows build|serve --simulate 1 --mqtt mqtts://127.0.0.1
2|cannot be used by the Windows build: it has no TLS library and no crypt library|serve --simulate 1 --web-config web.yml
EOF

# An alternate-stream colon names no device, and NUL takes the rows and drops them.
for log in "Z:$work/x.csv:$com" NUL; do
    status=0
    cli watch --simulate --interval 0.01 --count 1 --log "$log" >"$work/out" 2>"$work/err" ||
        status=$?
    expect_status "watch --log $log" 0 "$status"
done
[ "$(grep -c '' "$work/x.csv:$com" 2>/dev/null)" = 2 ] || fail "no header and row in x.csv:$com"

{ cli --help && cli serve --help; } >"$work/help" || fail "--help failed"
for word in Ctrl-Break "closing the console" "--port COMn"; do
    grep -qF -- "$word" "$work/help" || fail "the help does not name $word"
done
for word in SIGTERM SIGHUP by-id pseudo-terminal dialout --mqtt-ca --web-config; do
    grep -qF -- "$word" "$work/help" && fail "the Windows help speaks of $word"
done

echo "== the line as it was found"
# Input parity checking, which a 7E1 line switches on: the part of the line that a
# pseudo-terminal keeps (it takes no PARENB) and that makes Wine refuse the next 7E1 line.
# The terminal behind the COM link now: a replugged adapter is a new one.
inpck() {
    stty -F "$(readlink "$WINEPREFIX/dosdevices/com$KELVANE_SIM_COM")" -a |
        grep -qE '(^| )inpck( |$)'
}
inpck && fail "the simulator's terminal starts with input parity checking on"
cli read --port "$com" --format hex >/dev/null 2>"$work/err" || fail "read: $(cat "$work/err")"
inpck && fail "read left input parity checking on"
# Killed (SIGTERM, or SIGHUP from a closed terminal), a Windows program gets no console event
# under Wine: the line stays as set, and the next program has to cope with it.
cli_background watch --port "$com" --interval 0.2 >/dev/null 2>&1
watch_pid=$!
pids+=("$watch_pid")
sleep 2
kill -TERM "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
inpck || fail "the killed watch left no parity checking on (nothing to cope with)"
status=0; cli read --port "$com" --format hex >"$work/hex" 2>"$work/err" || status=$?
expect_status "read after a killed watch" 0 "$status"
[ "$(tr a-f A-F <<<"$KELVANE_SIM_IMAGE")" = "$(tr a-f A-F <"$work/hex")" ] ||
    fail "read after a killed watch is not the served image"
inpck && fail "read after a killed watch left input parity checking on"

echo "== watch: whole rows, a vanishing port, Ctrl-C"
# A log that a crash left with a partial row: cut off at the start, with a note.
printf '%s\n%s' "$(head -n 1 "$work/csv")" "2026-12-22T06:30:05.828+00:00,928,50.0" >"$work/log.csv"
cli_background watch --port "$com" --interval 0.5 --log "Z:$work/log.csv" >"$work/out" 2>"$work/err"
watch_pid=$!
pids+=("$watch_pid")
rows() { grep -c '' "$work/log.csv"; }
wait_rows() { for _ in $(seq 100); do [ "$(rows)" -ge "$1" ] && return 0; sleep 0.1; done; return 1; }
wait_rows 3 || fail "watch wrote no rows"
kill -USR1 "$KELVANE_SIM_PID" # the adapter is pulled out...
sleep 1.5
kill -USR2 "$KELVANE_SIM_PID" # ...and plugged in again
before=$(rows)
wait_rows $((before + 2)) || fail "watch wrote nothing after the port came back"
kill -INT "$watch_pid"
status=0; wait "$watch_pid" || status=$?
expect_status "watch stopped by Ctrl-C" 0 "$status"
grep -q "ended in a partial row" "$work/err" || fail "no note on the torn row"
grep -q "went away; waiting for it to come back" "$work/err" || fail "no note on the lost port"
grep -q "is back" "$work/err" || fail "no note on the port's return"
grep -qE "readouts done, [0-9]+ failed" "$work/err" || fail "no summary"
inpck && fail "watch stopped by Ctrl-C left input parity checking on"
[ "$(grep -c '^timestamp,' "$work/log.csv")" = 1 ] || fail "the log holds the header more than once"
[ "$(tail -c 1 "$work/log.csv" | od -An -tx1 | tr -d ' ')" = 0a ] || fail "the log ends in a torn row"
# Every row is a whole readout of the served image; stdout has the same rows.
sed 1d "$work/log.csv" | cut -d, -f3- | sort -u >"$work/items"
[ "$(wc -l <"$work/items")" = 1 ] && cmp -s "$work/items" <(items_csv "$work/csv.native" | sed 1d) ||
    fail "log rows that are no whole readout of the served image"
cmp -s <(sed 1d "$work/log.csv") <(sed 1d "$work/out") || fail "standard output and the log differ"

echo "== serve"
# The sum channel's import in J of the newest whole save in an energy state file (two slots of
# 12 KiB, each a header of "KSLOT001", sequence, length and CRC-32, then the record: version,
# name length, name, since_ms, then the import counters).
saved_import_j() {
    python3 - "$1" <<'PY'
import struct, sys, zlib
data, slot, best = open(sys.argv[1], "rb").read(), 12288, None
for i in range(2):
    part = data[i * slot:(i + 1) * slot]
    if len(part) < 24 or part[:8] != b"KSLOT001":
        continue
    sequence, length, crc = struct.unpack_from("<QII", part, 8)
    record = part[24:24 + length]
    if zlib.crc32(part[8:20] + record) == crc and (best is None or sequence > best[0]):
        best = (sequence, record)
if best is None:
    sys.exit(f"{sys.argv[1]} holds no whole save")
print(repr(struct.unpack_from("<4d", best[1], 2 + best[1][1] + 8)[3]))
PY
}
# The sum channel's import in J that the API shows for hall.
shown_import_j() {
    python3 -c 'import json, sys
a = {a["name"]: a for a in json.loads(sys.argv[1])["analyzers"]}["hall"]
print(repr(a["energy"]["import_wh"]["sum"] * 3600))' "$1"
}
# Whether $1 >= $2 (as numbers, to 1e-12 of $2).
at_least() { python3 -c 'import sys; sys.exit(float(sys.argv[1]) < float(sys.argv[2]) * (1 - 1e-12))' "$1" "$2"; }
mkdir "$work/serve"
serve_args=(serve --port "hall=$com" --port gone=COM9 --interval 0.5 --listen 127.0.0.1:0
    --log-dir "Z:$work/serve" --state-interval readout)
cli_background "${serve_args[@]}" >"$work/out" 2>"$work/err"
serve_pid=$!
pids+=("$serve_pid")
url=$(serve_url "2 analyzers")
[ -n "$url" ] || fail "serve did not say where it listens: $(cat "$work/err")"
analyzers=
for _ in $(seq 100); do
    analyzers=$(curl -fsS "${url}api/v1/analyzers" 2>/dev/null || true)
    grep -q '"readouts_ok":[1-9]' <<<"$analyzers" && break
    sleep 0.2
done
curl -fsS "${url}metrics" >"$work/metrics" || fail "no /metrics"
python3 - "$analyzers" "$work/json.native" "$work/table.native" "$work/metrics" <<'PY' || fail "serve's answers"
import json, sys
api = json.loads(sys.argv[1])
native = json.loads(open(sys.argv[2]).readline())
table = [line.split("\t") for line in open(sys.argv[3], encoding="utf-8").read().splitlines()]
metrics = open(sys.argv[4]).read().splitlines()
by_name = {a["name"]: a for a in api["analyzers"]}
hall, gone = by_name["hall"], by_name["gone"]
problems = []
if hall["state"] != "ok":
    problems.append(f"hall: state {hall['state']}, error {hall['last_error']}")
if hall["items"] != native["items"]:
    problems.append("hall: the items are not those of the served image")
if hall["table"] != table:
    problems.append("hall: the table is not the native tool's")
if gone["state"] != "no port" or "does not exist" not in (gone["last_error"] or ""):
    problems.append(f"gone: state {gone['state']}, error {gone['last_error']}")
if not hall["energy"]["persistent"] or hall["energy"]["restarted"] is not None:
    problems.append(f"hall: the energy is not kept in a state file: {hall['energy']}")
if 'kelvane_up{analyzer="hall"} 1' not in metrics or 'kelvane_up{analyzer="gone"} 0' not in metrics:
    problems.append("kelvane_up is not 1 for hall and 0 for gone")
voltage = native["items"]["voltage_l1"]["value"]
sample = [m for m in metrics if m.startswith('kelvane_voltage_volts{analyzer="hall",phase="l1"')]
if not sample or float(sample[0].split()[-1]) != float(voltage):
    problems.append(f"voltage L1 in the metrics {sample} is not the served {voltage}")
for problem in problems:
    print(problem, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
# Killed without a word (kill -9 of the Windows process itself, not of timeout): the state file
# holds at least what the API showed, and a restart counts on from there, never less.
seen=$(shown_import_j "$(curl -fsS "${url}api/v1/analyzers")")
windows_pid=$(pgrep -P "$serve_pid" | head -n 1)
[ -n "$windows_pid" ] && kill -KILL "$windows_pid"
wait "$serve_pid" 2>/dev/null || true
saved=$(saved_import_j "$work/serve/hall.energy") || fail "serve's energy state after kill -9"
at_least "${saved:-0}" "$seen" || fail "after kill -9 the state holds $saved J, the API showed $seen J"
cli_background "${serve_args[@]}" >"$work/out" 2>"$work/err"
serve_pid=$!
pids+=("$serve_pid")
url=$(serve_url "2 analyzers")
[ -n "$url" ] || fail "serve did not start again after kill -9: $(cat "$work/err")"
back=$(shown_import_j "$(curl -fsS "${url}api/v1/analyzers")")
at_least "$back" "$seen" || fail "after kill -9 and a restart the API shows $back J, before $seen J"
for _ in $(seq 100); do
    analyzers=$(curl -fsS "${url}api/v1/analyzers" 2>/dev/null || true)
    grep -q '"readouts_ok":[3-9]' <<<"$analyzers" && break
    sleep 0.2
done
kill -INT "$serve_pid"
status=0; wait "$serve_pid" || status=$?
expect_status "serve stopped by Ctrl-C" 0 "$status"
grep -qE "hall: [0-9]+ readouts? done" "$work/err" || fail "serve: no summary for hall"
# Saved in place at the stop, holding at least what the API showed last; no other file beside it.
saved=$(saved_import_j "$work/serve/hall.energy") || fail "serve's energy state after Ctrl-C"
at_least "${saved:-0}" "$(shown_import_j "$analyzers")" ||
    fail "after Ctrl-C the state holds $saved J, less than the API showed"
at_least "${saved:-0}" "$back" || fail "the counter went back from $back J to $saved J"
[ -z "$(find "$work/serve" -name 'hall.energy?*')" ] || fail "serve left files beside its state"

echo "== serve --influx"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
influx_port=$(free_port)
mkdir -p "$work/influx"
cat >"$work/influx/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$(free_port)"
[meta]
  dir = "$work/influx/meta"
[data]
  dir = "$work/influx/data"
  wal-dir = "$work/influx/wal"
  query-log-enabled = false
[http]
  bind-address = "127.0.0.1:$influx_port"
  auth-enabled = true
  log-enabled = false
[logging]
  level = "warn"
[monitor]
  store-enabled = false
CONF
/usr/bin/influxd -config "$work/influx/influxdb.conf" >"$work/influx/log" 2>&1 &
influx_pid=$!
pids+=("$influx_pid")
influx_query() { curl -fsS -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode "q=$1" "${@:2}"; }
for _ in $(seq 100); do influx_query "SHOW DATABASES" >/dev/null 2>&1 && break; sleep 0.1; done
# With no user yet, influxd takes this statement without a login.
influx_query "CREATE USER agent WITH PASSWORD 'right horse' WITH ALL PRIVILEGES" >/dev/null ||
    fail "influxd: no admin user"
login=(-u "agent:right horse")
influx_query "CREATE DATABASE site" "${login[@]}" >/dev/null || fail "influxd: no database"
KELVANE_INFLUX_PASSWORD="right horse" cli_background serve --port "hall=$com" --interval 0.5 \
    --listen 127.0.0.1:0 --influx "http://agent@127.0.0.1:$influx_port" --influx-db site \
    >"$work/out" 2>"$work/err"
serve_pid=$!
pids+=("$serve_pid")
url=$(serve_url "1 analyzer")
[ -n "$url" ] || fail "serve --influx did not say where it listens: $(cat "$work/err")"
for _ in $(seq 150); do
    curl -fsS "${url}api/v1/outputs" 2>/dev/null | grep -q '"points_written":[1-9]' && break
    sleep 0.2
done
kill -INT "$serve_pid"
status=0; wait "$serve_pid" || status=$?
expect_status "serve --influx stopped by Ctrl-C" 0 "$status"
done=$(sed -n 's/.*hall: \([0-9]*\) readouts\{0,1\} done.*/\1/p' "$work/err")
stored=$(influx_query "SELECT count(value) FROM kelvane_voltage WHERE phase = 'l1'" \
    --data-urlencode db=site "${login[@]}" | python3 -c 'import json, sys
series = json.load(sys.stdin)["results"][0].get("series", [])
print(series[0]["values"][0][1] if series else 0)')
[ -n "$done" ] && [ "$done" -gt 0 ] && [ "$stored" = "$done" ] ||
    fail "serve --influx: $done readouts done, $stored in InfluxDB ($(cat "$work/err"))"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
