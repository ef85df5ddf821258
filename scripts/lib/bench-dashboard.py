"""The figures of scripts/bench-dashboard.sh (see there). Every process it starts it ends by its id."""
from serve_process import stop
import serve_process
import gzip, json, os, re, signal, socket, subprocess, sys, tempfile, time

build = sys.argv[1]
cli, sim = serve_process.tools(build, "bench-dashboard")

ANALYZERS = 8
HISTORY_READOUTS = 8640  # 24 h at 10 s
INTERVAL = 0.01          # unpaced simulators fill the rings within a minute or two
POLLS_PER_HISTORY_SYNC = 60  # the page before: the whole history again every 60th poll
ASSETS = ["/", "/dashboard.css", "/texts.js", "/dashboard.js", "/uPlot.iife.min.js", "/uPlot.min.css"]


def fetch(port, target, gzip_ok):
    """Bytes on the wire of one answer (head and body) and its body, unzipped."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        accept = "Accept-Encoding: gzip, deflate, br\r\n" if gzip_ok else ""
        connection.sendall(f"GET {target} HTTP/1.1\r\nHost: bench\r\n{accept}"
                           "Connection: close\r\n\r\n".encode())
        chunks = []
        while True:
            chunk = connection.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"bench-dashboard: {target}: {head.splitlines()[0].decode()}")
    if b"content-encoding: gzip" in head.lower():
        body = gzip.decompress(body)
    return len(raw), body


def start_serve(args, work):
    process, port, _ = serve_process.start_serve(cli, args, work, "bench-dashboard")
    return process, port


def mb(n):
    return f"{n / 1e6:.2f} MB"


def kb(n):
    return f"{n / 1e3:.1f} kB"


def main():
    sims, ports = [], []
    work = tempfile.mkdtemp(prefix="kelvane-bench-dashboard-")
    for i in range(ANALYZERS):
        process = subprocess.Popen([sim, "--seed", str(i + 1)], stdout=subprocess.PIPE, text=True)
        sims.append(process)
        ports += ["--port", f"a{i + 1}={process.stdout.readline().strip()}"]
    serve, port = start_serve([*ports, "--interval", str(INTERVAL),
                               "--history", f"{HISTORY_READOUTS * INTERVAL}s"], work)
    try:
        started = time.monotonic()
        while True:
            body = json.loads(fetch(port, "/api/v1/analyzers", False)[1])
            if min(a["readouts_ok"] for a in body["analyzers"]) >= HISTORY_READOUTS:
                break
            if time.monotonic() - started > 900:
                sys.exit("bench-dashboard: the histories did not fill within 15 minutes")
            time.sleep(1)
        # The rings are full: stop the readouts, so before and after see the same data.
        for process in sims:
            process.send_signal(signal.SIGSTOP)
        time.sleep(0.5)
        names = [a["name"] for a in json.loads(fetch(port, "/api/v1/analyzers", False)[1])["analyzers"]]
        items = [i["name"] for i in json.loads(fetch(port, "/api/v1/trend-items", False)[1])["items"]]
        print(f"{ANALYZERS} analyzers, {HISTORY_READOUTS} readouts of history each "
              f"(filled in {time.monotonic() - started:.0f} s), {len(items)} plotted items")

        assets_plain = sum(fetch(port, a, False)[0] for a in ASSETS)
        assets_gzip = sum(fetch(port, a, True)[0] for a in ASSETS)
        list_plain = fetch(port, "/api/v1/analyzers", False)[0]
        list_gzip = fetch(port, "/api/v1/analyzers", True)[0]

        # Before: every item's history of every analyzer, as the page fetched them.
        history_bytes = sum(fetch(port, f"/api/v1/analyzers/{n}/history?item={i}", True)[0]
                            for n in names for i in items)
        # After: one table per analyzer, gzipped.
        t0 = time.monotonic()
        trend_wire, trend_plain, last_ms = 0, 0, {}
        for n in names:
            wire, body = fetch(port, f"/api/v1/analyzers/{n}/trend", True)
            trend_wire += wire
            trend_plain += len(body)
            # A poll after one new readout asks for what came after the readout before it.
            last_ms[n] = json.loads(body)["times"][-2]
        trend_seconds = time.monotonic() - t0
        items_wire = fetch(port, "/api/v1/trend-items", True)[0]

        increment_wire, increment_readouts = 0, 0
        for n in names:
            wire, body = fetch(port, f"/api/v1/analyzers/{n}/trend?after={last_ms[n]}", True)
            increment_wire += wire
            increment_readouts += len(json.loads(body)["times"])
        # Per poll the page before fetched the list and its readouts came with it; every 60th
        # poll the whole history again.
        before_poll = list_plain + history_bytes / POLLS_PER_HISTORY_SYNC
        after_poll = list_gzip + increment_wire

        print("first load (page files, list of analyzers, histories):")
        print(f"  before: {mb(assets_plain + list_plain + history_bytes)} "
              f"(histories {mb(history_bytes)} in {len(names) * len(items)} answers, files "
              f"{kb(assets_plain)}, list {kb(list_plain)})")
        print(f"  after:  {mb(assets_gzip + list_gzip + items_wire + trend_wire)} "
              f"(histories {mb(trend_wire)} in {len(names)} gzipped answers of {mb(trend_plain)}, "
              f"{trend_seconds * 1000 / len(names):.0f} ms each; files {kb(assets_gzip)}, list "
              f"{kb(list_gzip)}, items {kb(items_wire)}) (aim: <= 3 MB)")
        print("a later poll (list of analyzers and what is new):")
        print(f"  before: {kb(before_poll)} on average (the list {kb(list_plain)} each poll, the "
              f"whole histories every {POLLS_PER_HISTORY_SYNC}th)")
        print(f"  after:  {kb(after_poll)} (the list {kb(list_gzip)}, {increment_readouts} new "
              f"readouts in {len(names)} answers of {kb(increment_wire)}) (aim: a few kB)")
    finally:
        for process in sims:
            process.send_signal(signal.SIGCONT)
        stop(serve)
        for process in sims:
            process.send_signal(signal.SIGTERM)
            process.wait()


main()
