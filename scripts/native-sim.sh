# Sourced by the native benchmark and soak scripts: kelvane-sim on a pseudo-terminal that is
# linked at $work/port. Needs $sim (the simulator) and $work (a scratch folder); keeps the
# simulator's process id in $sim_pid, so the caller's cleanup can end it.

# start_sim ARGS...: starts the simulator with ARGS and waits until its link is there.
start_sim() {
    rm -f "$work/port"
    "$sim" --link "$work/port" "$@" >"$work/sim.out" 2>&1 &
    sim_pid=$!
    tries=0
    while [ ! -e "$work/port" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
            echo "$(basename "$0"): kelvane-sim did not start" >&2
            cat "$work/sim.out" >&2
            exit 1
        fi
        sleep 0.05
    done
}

stop_sim() {
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    rm -f "$work/port"
}
