# Sourced by the scripts that run kelvane.exe against kelvane-sim: serves the simulated analyzer on
# a pseudo-terminal that the Wine prefix sees as a COM port.
#   start_sim_com SIM N WORK_DIR [SIM OPTIONS...]   link $WINEPREFIX/dosdevices/comN to it
#   stop_sim_com                                   stop it (by its process id), restore comN
#   locate_wine_tools NAME NATIVE WINDOWS [PREFIX]  find the simulator, kelvane.exe, the driver
# SIM_COM_PID holds the simulator's process id while it runs.

SIM_COM_PID=
SIM_COM_LINK=
SIM_COM_SAVED=

start_sim_com() {
    local sim=$1 number=$2 work=$3
    shift 3
    : "${WINEPREFIX:?WINEPREFIX not set}"
    [ -x "$sim" ] || { echo "no simulator at $sim (build kelvane-sim natively)" >&2; return 1; }
    mkdir -p "$WINEPREFIX/dosdevices"
    # Wine's mount manager points comN at /dev/ttyS(N-1) when a Wine session starts, replacing
    # any link made before. So the session comes first and is kept running (a persistent
    # wineserver, ended by wine-env.sh), and the link is made afterwards.
    wineserver -p >/dev/null 2>&1
    wine cmd.exe /c exit >/dev/null 2>&1 || true
    SIM_COM_LINK="$WINEPREFIX/dosdevices/com$number"
    if [ -L "$SIM_COM_LINK" ]; then
        SIM_COM_SAVED=$(readlink "$SIM_COM_LINK")
    elif [ -e "$SIM_COM_LINK" ]; then
        echo "$SIM_COM_LINK exists and is no link" >&2
        return 1
    fi
    # The timeout only guards against a script that dies without its cleanup.
    "$sim" --link "$SIM_COM_LINK" --timeout 7200 "$@" >"$work/sim.out" 2>"$work/sim.err" &
    SIM_COM_PID=$!
    local tries
    for tries in $(seq 100); do
        if [ -s "$work/sim.out" ] && [ -L "$SIM_COM_LINK" ] &&
            [ "$(readlink "$SIM_COM_LINK")" = "$(head -n 1 "$work/sim.out")" ]; then
            return 0
        fi
        if ! kill -0 "$SIM_COM_PID" 2>/dev/null; then
            echo "kelvane-sim ended early: $(cat "$work/sim.err")" >&2
            SIM_COM_PID=
            return 1
        fi
        sleep 0.1
    done
    echo "kelvane-sim did not start" >&2
    return 1
}

stop_sim_com() {
    if [ -n "$SIM_COM_PID" ]; then
        kill "$SIM_COM_PID" 2>/dev/null || true
        wait "$SIM_COM_PID" 2>/dev/null || true
        SIM_COM_PID=
    fi
    if [ -n "$SIM_COM_LINK" ] && [ -n "$SIM_COM_SAVED" ] && [ ! -e "$SIM_COM_LINK" ]; then
        ln -sfn "$SIM_COM_SAVED" "$SIM_COM_LINK"
    fi
    SIM_COM_LINK=
    SIM_COM_SAVED=
}

# Sets SIM, EXE and DRIVER from the native and Windows build trees and PREFIX (default: the
# Windows tree's wineprefix), all absolute as Wine wants them; says which is missing and fails
# otherwise.
#   locate_wine_tools SCRIPT_NAME NATIVE_DIR WINDOWS_DIR [PREFIX]
locate_wine_tools() {
    local name=$1 native windows
    native=$(realpath -m "$2") windows=$(realpath -m "$3")
    PREFIX=$(realpath -m "${4:-$windows/wineprefix}")
    SIM=$native/sim/kelvane-sim
    EXE=$windows/app/kelvane.exe
    DRIVER=$windows/tests/windows/e2e/kelvane_driver.exe
    local file
    for file in "$SIM" "$EXE" "$DRIVER"; do
        [ -f "$file" ] || { echo "$name: $file not found; build first" >&2; return 2; }
    done
}
