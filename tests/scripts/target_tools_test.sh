#!/usr/bin/env bash
# The tools of a build, as the board would run them (through KELVANE_EMULATOR, e.g.
# "qemu-aarch64-static", for a cross build):
#   tests/scripts/target_tools_test.sh KELVANE_CLI KELVANE_SIM
# - kelvane-cli --version names the project's version;
# - read against kelvane-sim on a pseudo-terminal gives exactly the image the simulator served;
# - serve reads the simulator and answers /metrics with the analyzer up and its readouts counted.
# Prints "N passed, N failed".
set -euo pipefail
cli=${1:?usage: target_tools_test.sh KELVANE_CLI KELVANE_SIM}
sim=${2:?usage: target_tools_test.sh KELVANE_CLI KELVANE_SIM}
read -r -a emulator <<<"${KELVANE_EMULATOR:-}"
work=$(mktemp -d)
sim_pid= serve_pid=
cleanup() {
    for pid in $serve_pid $sim_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
passed=0 failed=0
check() { # NAME, then a command that succeeds when the check holds
    local name=$1
    shift
    if "$@"; then
        echo "ok: $name"
        passed=$((passed + 1))
    else
        echo "FAILED: $name" >&2
        failed=$((failed + 1))
    fi
}

version_named() {
    "${emulator[@]}" "$cli" --version >"$work/version" && grep -qE '^kelvane-cli [0-9]+\.[0-9]+' "$work/version"
}
check "kelvane-cli --version" version_named

# Every byte differs from its neighbours, so a byte out of place shows.
image=
for ((i = 0; i < 274; i++)); do image+=$(printf '%02x' $(((i * 37 + 11) & 255))); done
"${emulator[@]}" "$sim" --link "$work/tty" --timeout 300 --image-hex "$image" \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 200); do [ -L "$work/tty" ] && break; sleep 0.05; done

read_gives_served_image() {
    "${emulator[@]}" "$cli" read --port "$work/tty" --format hex >"$work/read" 2>"$work/read.err" ||
        { cat "$work/read.err" >&2; return 1; }
    [ "$(tr -d '\n' <"$work/read" | tr '[:upper:]' '[:lower:]')" = "$image" ] ||
        { echo "read gave $(cat "$work/read"), served $image" >&2; return 1; }
}
check "read gives the served image" read_gives_served_image

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${emulator[@]}" "$cli" serve --port "board=$work/tty" --interval 1 --listen "127.0.0.1:$port" \
    >"$work/serve.out" 2>"$work/serve.err" &
serve_pid=$!
serve_answers_metrics() {
    local _
    for _ in $(seq 150); do
        if curl -sf "http://127.0.0.1:$port/metrics" >"$work/metrics" 2>/dev/null &&
            grep -q '^kelvane_up{analyzer="board"} 1$' "$work/metrics" &&
            grep -qE '^kelvane_readouts_total\{analyzer="board",result="ok"\} [1-9]' "$work/metrics"; then
            return 0
        fi
        kill -0 "$serve_pid" 2>/dev/null || { cat "$work/serve.err" >&2; return 1; }
        sleep 0.2
    done
    echo "serve's /metrics never showed the analyzer up:" >&2
    cat "$work/metrics" "$work/serve.err" >&2 2>/dev/null || true
    return 1
}
check "serve answers /metrics" serve_answers_metrics
# What the process held, for the record: under an emulator that is the emulator's figure.
echo "serve's peak resident memory: $(sed -n 's/^VmHWM:\s*//p' "/proc/$serve_pid/status" 2>/dev/null)" \
    "${emulator:+(under ${emulator[*]}: not a figure of the board)}"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
