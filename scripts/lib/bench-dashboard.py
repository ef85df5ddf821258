"""The figures of scripts/bench-dashboard.sh (see there). Every process it starts it ends by its id."""
from serve_process import stop
import serve_process
import gzip, json, os, random, re, signal, socket, sqlite3, subprocess, sys, tempfile, time

build = sys.argv[1]
cli, sim = serve_process.tools(build, "bench-dashboard")

ANALYZERS = 8
HISTORY_READOUTS = 8640  # 24 h at 10 s
INTERVAL = 0.01          # unpaced simulators fill the rings within a minute or two
POLLS_PER_HISTORY_SYNC = 60  # the page before: the whole history again every 60th poll
STATISTICS_DAYS = 30         # the 30-day view: an hour per step, the days of five years
HOUR_MS = 3600 * 1000
DAY_MS = 24 * HOUR_MS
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


def fill_statistics(path, now_ms):
    """Thirty days of hours and days for every analyzer the database names, as serve writes
    them (a mean of many readouts, the extremes as sent), and the minutes of the last day."""
    db = sqlite3.connect(path)
    ids = [row[0] for row in db.execute("SELECT id FROM analyzers")]
    columns = [row[1] for row in db.execute("PRAGMA table_info(hours)")]
    level = {"voltage": 230.0, "current": 4.0, "active_power": 900.0}
    rng = random.Random(1)

    def row(analyzer, start_ms, readouts):
        values = []
        for column in columns:
            if column == "analyzer":
                values.append(analyzer)
            elif column == "start_ms":
                values.append(start_ms)
            elif column == "readouts":
                values.append(readouts)
            elif column in ("import_wh", "export_wh"):
                values.append(round(rng.uniform(50, 150), 9) if column == "import_wh" else 0.0)
            else:
                base = next(v for k, v in level.items() if column.startswith(k))
                mean = base * rng.uniform(0.97, 1.03)
                kind = column.rsplit("_", 1)[1]
                values.append(round(mean, 9) if kind == "mean" else
                              round(mean * (0.98 if kind == "min" else 1.02), 2))
        return values

    marks = ",".join("?" * len(columns))
    hour0 = now_ms // HOUR_MS * HOUR_MS
    with db:
        for analyzer in ids:
            db.executemany(f"INSERT OR REPLACE INTO hours VALUES ({marks})",
                           [row(analyzer, hour0 - h * HOUR_MS, 360) for h in range(STATISTICS_DAYS * 24)])
            db.executemany(f"INSERT OR REPLACE INTO minutes VALUES ({marks})",
                           [row(analyzer, hour0 - m * 60000, 6) for m in range(24 * 60)])
            today = now_ms // DAY_MS
            db.executemany("INSERT OR REPLACE INTO days VALUES (?, ?, ?, ?)",
                           [(analyzer, today - d, rng.uniform(1000, 3000), 0.0)
                            for d in range(STATISTICS_DAYS)])
    db.close()
    return len(ids)


def statistics_view():
    """The 30-day view of 8 analyzers: what the page fetches on its first load and each minute."""
    work = tempfile.mkdtemp(prefix="kelvane-bench-dashboard-statistics-")
    state = os.path.join(work, "state")
    os.mkdir(state)
    args = ["--simulate", str(ANALYZERS), "--interval", "10", "--state-dir", state]
    serve, port = start_serve(args, work)
    database = os.path.join(state, "statistics.sqlite")
    try:
        for _ in range(300):
            if os.path.exists(database):
                try:
                    with sqlite3.connect(database) as db:
                        if db.execute("SELECT count(*) FROM analyzers").fetchone()[0] >= ANALYZERS:
                            break
                except sqlite3.Error:
                    pass
            time.sleep(0.5)
        else:
            sys.exit("bench-dashboard: serve named no analyzers in its statistics within 150 s")
    finally:
        stop(serve)
    now_ms = int(time.time() * 1000)
    filled = fill_statistics(database, now_ms)
    bytes_on_disk = sum(os.path.getsize(os.path.join(state, f)) for f in os.listdir(state)
                        if f.startswith("statistics.sqlite"))
    serve, port = start_serve(args, work)
    try:
        names = [a["name"] for a in json.loads(fetch(port, "/api/v1/analyzers", False)[1])["analyzers"]]
        assets = sum(fetch(port, a, True)[0] for a in ASSETS)
        small = sum(fetch(port, p, True)[0] for p in ("/api/v1/analyzers", "/api/v1/trend-items",
                                                      "/api/v1/tariff"))
        now_ms = int(time.time() * 1000)
        window = f"from={now_ms - STATISTICS_DAYS * DAY_MS}&to={now_ms}&step=1h"
        years = time.gmtime(now_ms / 1000).tm_year - 4
        energy_from = int(time.mktime((years, 1, 1, 0, 0, 0, 0, 0, -1)) * 1000) - DAY_MS
        hours_wire, hours_plain, steps, energy_wire = 0, 0, 0, 0
        t0 = time.monotonic()
        for n in names:
            wire, body = fetch(port, f"/api/v1/analyzers/{n}/statistics?{window}", True)
            hours_wire += wire
            hours_plain += len(body)
            steps += len(json.loads(body)["times_ms"])
        each_ms = (time.monotonic() - t0) * 1000 / len(names)
        for n in names:
            energy_wire += fetch(port, f"/api/v1/analyzers/{n}/statistics?from={energy_from}&to={now_ms}"
                                       "&step=1d&items=active_power_inst_sum", True)[0]
        list_wire = fetch(port, "/api/v1/analyzers", True)[0]
        page = json.loads(subprocess.run(
            ["node", os.path.join(os.path.dirname(__file__), "bench-dashboard-page.mjs"),
             f"http://127.0.0.1:{port}/", str(STATISTICS_DAYS * 86400)],
            check=True, capture_output=True, text=True).stdout)

        def kinds(figures):
            return ", ".join(f"{kind} {kb(n)}" for kind, n in sorted(figures.items())) or "nothing"

        print(f"30-day view of {len(names)} analyzers ({filled} in the statistics, {steps // len(names)} "
              f"hours each; the database {mb(bytes_on_disk)}):")
        print(f"  every card's answers: {kb(assets + small + hours_wire + energy_wire)} (files "
              f"{kb(assets)}, list, items and tariff {kb(small)}, the hours {kb(hours_wire)} in "
              f"{len(names)} gzipped answers of {kb(hours_plain)}, {each_ms:.0f} ms each, the days "
              f"{kb(energy_wire)}; the list each poll {kb(list_wire)})")
        print(f"  the page in Chromium at 1280 x 800 ({page['cards']} cards):")
        print(f"    first load: {kb(sum(page['firstLoad'].values()))} ({kinds(page['firstLoad'])}) "
              f"(aim: a few hundred kB)")
        print(f"    the next 75 s: {kb(sum(page['nextMinute'].values()))} ({kinds(page['nextMinute'])})")
        print(f"    scrolled through every card: {kb(sum(page['scrolled'].values()))} "
              f"({kinds(page['scrolled'])})")
    finally:
        stop(serve)


# BENCH_DASHBOARD_PARTS=history,statistics picks parts.
parts = os.environ.get("BENCH_DASHBOARD_PARTS", "history,statistics").split(",")
if "history" in parts:
    main()
if "statistics" in parts:
    statistics_view()
