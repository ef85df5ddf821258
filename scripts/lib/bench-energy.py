"""The figures of scripts/bench-energy.sh (see there). Every process it starts it ends by its id."""
from serve_process import get, stop
import serve_process
import datetime, http.client, json, os, re, shutil, signal, subprocess, sys, tempfile, time

build, seconds = sys.argv[1], float(sys.argv[2])
cli, _ = serve_process.tools(build, "bench-energy", need_sim=False)

ANALYZERS = 32
DAYS = 30
INTERVAL = 10


def start_serve(args, work):
    return serve_process.start_serve(cli, args, work, "bench-energy")


def rss_mb(pid):
    status = open(f"/proc/{pid}/status").read()
    return int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024


def real_log(work):
    """A CSV log of serve's own making: its header and one row to repeat."""
    folder = os.path.join(work, "sample")
    os.mkdir(folder)
    process, _, _ = start_serve(["--simulate", "1", "--interval", "0.2", "--baud", "115200",
                                 "--log-dir", folder], work)
    path = os.path.join(folder, "sim1.csv")
    until = time.monotonic() + 20
    while time.monotonic() < until and (not os.path.exists(path) or
                                        len(open(path).read().splitlines()) < 3):
        time.sleep(0.1)
    stop(process)
    lines = open(path).read().splitlines()
    return lines[0], lines[-1]


def write_month(path, header, row):
    """DAYS of rows every INTERVAL seconds up to now, each row the sample with its own time."""
    rest = row.split(",", 1)[1]
    now = datetime.datetime.now().astimezone()
    count = DAYS * 86400 // INTERVAL
    with open(path, "w") as out:
        out.write(header + "\n")
        chunk = []
        for n in range(count):
            at = now - datetime.timedelta(seconds=(count - n) * INTERVAL)
            chunk.append(at.isoformat(timespec="milliseconds") + "," + rest + "\n")
            if len(chunk) == 10000:
                out.write("".join(chunk))
                chunk = []
        out.write("".join(chunk))
    return count


def analyzers(folder):
    """32 analyzers on ports that are never there: the start reads the logs and serves."""
    args = []
    for i in range(1, ANALYZERS + 1):
        args += ["--port", f"a{i}={folder}/no-port-{i}"]
    return args


def start_times(work):
    header, row = real_log(work)
    full = os.path.join(work, "full")
    empty = os.path.join(work, "empty")
    os.mkdir(full)
    os.mkdir(empty)
    began = time.monotonic()
    rows = write_month(os.path.join(full, "a1.csv"), header, row)
    size = os.path.getsize(os.path.join(full, "a1.csv"))
    for i in range(2, ANALYZERS + 1):
        os.link(os.path.join(full, "a1.csv"), os.path.join(full, f"a{i}.csv"))
    print(f"logs: {ANALYZERS} x {rows} rows ({size / 1e6:.0f} MB each, written in "
          f"{time.monotonic() - began:.0f} s)")
    figures = {}
    for name, folder in (("empty logs", empty), (f"{DAYS} days of logs", full)):
        times = []
        for _ in range(3):
            process, port, took = start_serve(
                ["--interval", str(INTERVAL), "--log-dir", folder, *analyzers(folder)], work)
            history = json.loads(get(port, "/api/v1/analyzers/a1/history?item=voltage_l1"))
            stop(process)
            times.append(took)
        figures[name] = (min(times), len(history))
        print(f"start with {name}: {min(times) * 1000:.0f} ms (best of 3), "
              f"history of a1 right after: {len(history)} readouts")


def state_text(name, days):
    today = datetime.date.today()
    kept = {str(today - datetime.timedelta(days=d)): [3.6e6 + d, 1000.0 + d] for d in range(days)}
    return json.dumps({
        "format": "kelvane energy state", "version": 1, "analyzer": name,
        "since_ms": int((time.time() - days * 86400) * 1000),
        "import_j": {"l1": 1e9, "l2": 1e9, "l3": 1e9, "sum": 3e9},
        "export_j": {"l1": 0.0, "l2": 0.0, "l3": 0.0, "sum": 0.0},
        "gap_s": 0.0, "last_ms": None,
        "last_w": {"l1": 0.0, "l2": 0.0, "l3": 0.0, "sum": 0.0},
        "restarted": None, "days": kept})


def memory(work):
    results = {}
    for name in ("no state folder", "400 days of state each"):
        folder = os.path.join(work, "state-" + str(len(results)))
        os.mkdir(folder)
        args = ["--simulate", str(ANALYZERS), "--interval", "0.5", "--baud", "115200",
                "--history", "1h"]
        if name != "no state folder":
            for i in range(1, ANALYZERS + 1):
                open(os.path.join(folder, f"sim{i}.energy.json"), "w").write(
                    state_text(f"sim{i}", 400))
            args += ["--state-dir", folder]
        process, port, _ = start_serve(args, work)
        time.sleep(2)
        early = rss_mb(process.pid)
        time.sleep(seconds)
        late = rss_mb(process.pid)
        statuses = json.loads(get(port, "/api/v1/analyzers"))["analyzers"]
        readouts = sum(a["readouts_ok"] for a in statuses)
        days = len(json.loads(get(port, "/api/v1/analyzers/sim1/energy?days=400"))["days"])
        stop(process)
        results[name] = late
        print(f"memory with {name}: {early:.1f} MB after 2 s, {late:.1f} MB after "
              f"{seconds + 2:.0f} s ({readouts} readouts; /energy?days=400 gives {days} days)")
    difference = results["400 days of state each"] - results["no state folder"]
    print(f"the energy state of {ANALYZERS} analyzers with 400 days each: {difference:+.1f} MB")


work = tempfile.mkdtemp(prefix="kelvane-bench-energy-")
try:
    start_times(work)
    memory(work)
finally:
    shutil.rmtree(work, ignore_errors=True)
