"""The figures of scripts/bench-serve.sh (see there). Every process it starts it ends by its id."""
from serve_process import get, stop
import serve_process
import bisect, csv, datetime, shutil, http.client, socket, json, os, re, signal, statistics, subprocess, sys, tempfile, threading, time

build, paced_seconds = sys.argv[1], float(sys.argv[2])
cli, sim = serve_process.tools(build, "bench-serve")

ANALYZERS = 32
WIRE_MS = 886 * 10 / 9600 * 1000  # 886 characters of 10 bits at 9600 bit/s
HISTORY_READOUTS = 8640           # 24 h at 10 s
CLIENTS = 50
METRICS_REQUESTS = 2000


def start_serve(args, work, tool=None):
    process, port, _ = serve_process.start_serve(tool or cli, args, work, "bench-serve")
    return process, port


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load(port, seconds):
    latencies = {"/metrics": [], "/api/v1/analyzers": []}
    lock = threading.Lock()
    until = time.monotonic() + seconds

    def client(index):
        path = "/metrics" if index % 2 == 0 else "/api/v1/analyzers"
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        mine = []
        while time.monotonic() < until:
            started = time.perf_counter()
            connection.request("GET", path)
            connection.getresponse().read()
            mine.append((time.perf_counter() - started) * 1000)
        connection.close()
        with lock:
            latencies[path].extend(mine)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return latencies


def load_with_wrk(port, seconds):
    """The same load from wrk (C, event loop), CLIENTS connections split over the two paths, so
    the figures are serve's and not a client's own queueing. Returns {path: (count, p50, p99)}."""
    runs = {}
    for path in ("/metrics", "/api/v1/analyzers"):
        runs[path] = subprocess.Popen(
            ["wrk", "-t2", f"-c{CLIENTS // 2}", f"-d{seconds}s", "--latency",
             f"http://127.0.0.1:{port}{path}"], stdout=subprocess.PIPE, text=True)
    figures = {}
    for path, run in runs.items():
        out, _ = run.communicate()
        def ms(share):
            found = re.search(rf"^\s+{share}%\s+([\d.]+)(us|ms|s)$", out, re.M)
            value, unit = float(found.group(1)), found.group(2)
            return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
        count = int(re.search(r"(\d+) requests in", out).group(1))
        figures[path] = (count, ms(50), ms(99))
    return figures


def start_sims(options, sim_logs=None, count=ANALYZERS):
    """count kelvane-sim processes with their own values; the --port arguments for serve.
    With sim_logs (a folder), each logs to a{N}.log there, stamped by the wall clock."""
    sims, ports = [], []
    for i in range(count):
        logging = ["--log", os.path.join(sim_logs, f"a{i + 1}.log"), "--log-wall-clock"] \
            if sim_logs else []
        process = subprocess.Popen([sim, "--seed", str(i + 1), *options, *logging],
                                   stdout=subprocess.PIPE, text=True)
        sims.append(process)
        ports += ["--port", f"a{i + 1}={process.stdout.readline().strip()}"]
    return sims, ports


def stop_sims(sims):
    for process in sims:
        process.send_signal(signal.SIGTERM)
        process.wait()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def thread_cpu_seconds(pid, name):
    """CPU seconds of the threads of pid called name."""
    total = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if open(f"/proc/{pid}/task/{tid}/comm").read().strip() == name:
                total += cpu_seconds(f"{pid}/task/{tid}")
        except FileNotFoundError:
            pass
    return total


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def worst_ratios(logs, since, until):
    """The worst readout time over the wire time of each analyzer, of the rows logged between
    since and until (epoch seconds)."""
    ratios = []
    # The folder also holds the energy state; the readouts are the CSV logs.
    for name in sorted(n for n in os.listdir(logs) if n.endswith(".csv")):
        with open(os.path.join(logs, name)) as log:
            times = [int(row["readout_ms"]) for row in csv.DictReader(log)
                     if since <= datetime.datetime.fromisoformat(row["timestamp"]).timestamp() <= until]
        ratios.append(max(times) / WIRE_MS if times else float("nan"))
    return ratios


def ratio_text(ratios):
    return (f"min {min(ratios):.3f}, median {statistics.median(ratios):.3f}, "
            f"max {max(ratios):.3f}")


def start_broker(work):
    broker_port = free_port()
    config = os.path.join(work, "mosquitto.conf")
    with open(config, "w") as file:
        file.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                   + ("user root\n" if os.geteuid() == 0 else ""))
    broker = subprocess.Popen(["mosquitto", "-c", config], stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    return broker, broker_port


def total_readouts(port):
    metrics = get(port, "/metrics").decode()
    return sum(int(v) for v in re.findall(r'kelvane_readouts_total\{[^}]*\} (\d+)', metrics))


def paced_run(work, seconds, mqtt_port=None, http_load=0, sim_logs=None):
    """One run of 32 paced analyzers at --interval 1: serve's CPU per readout over a window of
    seconds with nothing else asking it anything, the worst readouts of that window, and with
    mqtt_port the publisher's and the broker's CPU per readout; then, with http_load, the HTTP
    latencies under load for that many seconds and the worst readouts meanwhile."""
    logs = tempfile.mkdtemp(dir=work)
    sims, ports = start_sims(["--baud", "9600", "--framing", "7E1"], sim_logs)
    mqtt = ["--mqtt", f"mqtt://127.0.0.1:{mqtt_port}"] if mqtt_port else []
    serve, port = start_serve([*ports, "--interval", "1", "--log-dir", logs, *mqtt], work)
    time.sleep(3)
    figures = {}
    since, cpu_before, readouts_before = time.time(), cpu_seconds(serve.pid), total_readouts(port)
    publisher_before = thread_cpu_seconds(serve.pid, "kelvane-mqtt")
    time.sleep(seconds)
    until = time.time()
    readouts = total_readouts(port) - readouts_before
    figures["readouts"] = readouts
    figures["cpu_ms"] = 1000 * (cpu_seconds(serve.pid) - cpu_before) / max(readouts, 1)
    figures["publisher_ms"] = (1000 * (thread_cpu_seconds(serve.pid, "kelvane-mqtt") - publisher_before)
                               / max(readouts, 1))
    figures["window"] = (since, until)
    if http_load:
        load_since = time.time()
        figures["latencies"] = load_with_wrk(port, http_load) if shutil.which("wrk") else load(port, http_load)
        figures["load_window"] = (load_since, time.time())
    stop(serve)
    stop_sims(sims)
    figures["ratios"] = worst_ratios(logs, *figures["window"])
    if http_load:
        figures["load_ratios"] = worst_ratios(logs, *figures["load_window"])
    return figures


def task_counts(pid):
    """Minor page faults and voluntary context switches of all threads of pid."""
    faults = switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            faults += int(fields[7])
            status = open(f"/proc/{pid}/task/{tid}/status").read()
            switches += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        except FileNotFoundError:
            pass
    return faults, switches


def metrics_cost(tool, ports, work, requests=METRICS_REQUESTS):
    """serve of tool on the paced analyzers: the CPU, page faults and context switches of one
    /metrics answer asked for again and again on one connection, less what serve spends meanwhile
    without being asked (measured over a quiet stretch just before)."""
    serve, port = start_serve([*ports, "--interval", "1"], work, tool)
    time.sleep(4)  # every analyzer read once, so every value gauge is there
    quiet_since, quiet_cpu, quiet_counts = time.monotonic(), cpu_seconds(serve.pid), task_counts(serve.pid)
    time.sleep(3)
    quiet_seconds = time.monotonic() - quiet_since
    quiet_rate = [(cpu_seconds(serve.pid) - quiet_cpu) / quiet_seconds,
                  *((after - before) / quiet_seconds
                    for before, after in zip(quiet_counts, task_counts(serve.pid)))]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    started, cpu_before, counts_before = time.monotonic(), cpu_seconds(serve.pid), task_counts(serve.pid)
    size = 0
    for _ in range(requests):
        connection.request("GET", "/metrics")
        size = len(connection.getresponse().read())
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(serve.pid) - cpu_before - quiet_rate[0] * elapsed
    counts = [after - before - rate * elapsed
              for before, after, rate in zip(counts_before, task_counts(serve.pid), quiet_rate[1:])]
    connection.close()
    figures = {"us": 1e6 * cpu / requests, "faults": counts[0] / requests,
               "switches": counts[1] / requests, "bytes": size}
    if shutil.which("wrk"):
        # The same under CLIENTS connections at once (as a busy scrape would): CPU per answer and
        # answers a second.
        cpu_before, started = cpu_seconds(serve.pid), time.monotonic()
        out = subprocess.run(["wrk", "-t2", f"-c{CLIENTS}", "-d5s", f"http://127.0.0.1:{port}/metrics"],
                             stdout=subprocess.PIPE, text=True).stdout
        elapsed = time.monotonic() - started
        answered = int(re.search(r"(\d+) requests in", out).group(1))
        cpu = cpu_seconds(serve.pid) - cpu_before - quiet_rate[0] * elapsed
        figures["loaded_us"] = 1e6 * cpu / max(answered, 1)
        figures["loaded_rate"] = answered / elapsed
    stop(serve)
    return figures


def print_metrics_cost(title, figures):
    print(f"  {title}/metrics at one connection ({figures['bytes'] / 1000:.0f} kB): "
          f"{figures['us']:.0f} us CPU, {figures['faults']:.1f} page faults, "
          f"{figures['switches']:.1f} voluntary context switches per answer "
          f"({METRICS_REQUESTS} answers)")
    if "loaded_us" in figures:
        print(f"  {title}/metrics at {CLIENTS} connections (wrk): {figures['loaded_us']:.0f} us CPU "
              f"per answer, {figures['loaded_rate']:.0f} answers/s")


def sent_stamps(sim_logs):
    """Per analyzer name, the simulators' "sent" stamps (the wall clock as each reply's last byte
    went out), in order."""
    sent = {}
    for name in os.listdir(sim_logs):
        with open(os.path.join(sim_logs, name)) as log:
            sent.setdefault(name[:-len(".log")], []).extend(
                float(line.split(" ", 1)[0]) for line in log if line.endswith(" sent\n"))
    return sent


def publish_delays(received, sent):
    """The end of each readout to its state's arrival at the subscriber, in ms: from start +
    readout_ms as serve states it (known to 1 ms), and from the readout's last reply as its
    simulator logged it (to 1 us). Retained states and those of a serve's first seconds arrive
    late by design and are dropped."""
    delays, sent_delays = [], []
    for line in open(received):
        arrived, topic, payload = line.split(" ", 2)
        arrived = float(arrived)
        state = json.loads(payload)
        started = datetime.datetime.fromisoformat(state["timestamp"]).timestamp()
        delays.append((arrived - started) * 1000 - state["readout_ms"])
        # The readout's last reply: the last "sent" of its analyzer before the state arrived,
        # after the readout began.
        stamps = sent.get(topic.split("/")[1], [])
        last = bisect.bisect_right(stamps, arrived) - 1
        if last >= 0 and stamps[last] >= started:
            sent_delays.append((arrived - stamps[last]) * 1000)
    return [d for d in delays if d < 1000], [d for d in sent_delays if d < 1000]


def start_subscriber(broker_port, path):
    received = open(path, "w")
    subscriber = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port),
                                   "-q", "1", "-t", "kelvane/+/state", "-F", "%U %t %p"],
                                  stdout=received)
    time.sleep(0.3)
    return subscriber


class StateDisk:
    """A folder for serve's state on a disk: as root, an ext4 image of its own on a loop device
    (so that the bytes that reach the device can be counted, field 7 of /sys/block/loopN/stat,
    in 512-byte sectors); otherwise a folder in work, on whatever file system that is."""

    def __init__(self, work):
        self.device = None
        self.folder = os.path.join(work, "state-disk")
        os.makedirs(self.folder)
        self.where = f"a folder on the file system of {work} ({file_system(work)}); not root, so " \
                     "the bytes written to the device are not counted"
        if os.geteuid() != 0 or not shutil.which("losetup"):
            return
        image = os.path.join(work, "state.img")
        with open(image, "wb") as file:
            file.truncate(256 << 20)
        # 4 KiB blocks, as the file system of an SD card of today has them.
        subprocess.run(["mkfs.ext4", "-q", "-b", "4096", image], check=True)
        self.device = subprocess.run(["losetup", "-f", "--show", image], check=True,
                                     capture_output=True, text=True).stdout.strip()
        subprocess.run(["mount", self.device, self.folder], check=True)
        self.where = f"an ext4 image of its own on {self.device} (in {work}, on " \
                     f"{file_system(work)}), its device's writes counted"

    def fresh_folder(self):
        folder = tempfile.mkdtemp(dir=self.folder)
        return folder

    def written_bytes(self):
        """Bytes written to the device so far (after a sync), or None without a loop device."""
        if self.device is None:
            return None
        os.sync()
        fields = open(f"/sys/block/{os.path.basename(self.device)}/stat").read().split()
        return int(fields[6]) * 512

    def close(self):
        if self.device is not None:
            subprocess.run(["umount", self.folder])
            subprocess.run(["losetup", "-d", self.device])
            self.device = None


def file_system(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True,
                          text=True).stdout.strip() or "?"


def state_run(tool, count, state_args, broker_port, work, seconds, disk=None):
    """count paced analyzers at --interval 1 publishing to MQTT, the state where state_args put
    it: serve's CPU per readout, the publish latencies, and with disk the bytes its device took."""
    sim_logs = tempfile.mkdtemp(dir=work)
    sims, ports = start_sims(["--baud", "9600", "--framing", "7E1"], sim_logs, count)
    received = os.path.join(tempfile.mkdtemp(dir=work), "states")
    subscriber = start_subscriber(broker_port, received)
    serve, port = start_serve([*ports, "--interval", "1", "--mqtt", f"mqtt://127.0.0.1:{broker_port}",
                               *state_args], work, tool)
    time.sleep(4)
    written_before = disk.written_bytes() if disk else None
    cpu_before, readouts_before = cpu_seconds(serve.pid), total_readouts(port)
    since = time.time()
    time.sleep(seconds)
    readouts = total_readouts(port) - readouts_before
    cpu = cpu_seconds(serve.pid) - cpu_before
    written = disk.written_bytes() - written_before if disk and written_before is not None else None
    elapsed = time.time() - since
    stop(serve)
    stop_sims(sims)
    subscriber.send_signal(signal.SIGTERM)
    subscriber.wait()
    _, delays = publish_delays(received, sent_stamps(sim_logs))
    return {"cpu_ms": 1000 * cpu / max(readouts, 1), "readouts": readouts, "delays": delays,
            "written": written, "seconds": elapsed}


def tls_setup(work):
    """A certificate of 127.0.0.1 and a web config that serves TLS with it (no users), as serve
    and the node exporter both read it."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-keyout", f"{work}/tls.key", "-out",
                    f"{work}/tls.crt"], check=True, capture_output=True)
    config = os.path.join(work, "web.yml")
    with open(config, "w") as file:
        file.write(f"tls_server_config:\n  cert_file: {work}/tls.crt\n  key_file: {work}/tls.key\n")
    return config


def wrk_figures(url, connections, seconds=5):
    """wrk on url: answers a second, p50 and p99 in ms, and how many answers were not 2xx."""
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency", url],
                         stdout=subprocess.PIPE, text=True).stdout

    def ms(share):
        found = re.search(rf"^\s+{share}%\s+([\d.]+)(us|ms|s)$", out, re.M)
        if not found:
            return float("nan")
        value, unit = float(found.group(1)), found.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
    failed = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    return (float(rate.group(1)) if rate else float("nan")), ms(50), ms(99), \
        int(failed.group(1)) if failed else 0


def print_wrk(title, connections, figures):
    rate, p50, p99, failed = figures
    print(f"  {title:28s} {connections:2d} connections: {rate:7.0f} answers/s, "
          f"p50 {p50:6.2f} ms, p99 {p99:6.2f} ms" + (f", {failed} answers not 2xx" if failed else ""))


PARTS = ("metrics", "paced", "mqtt", "state", "tls", "memory")
chosen = os.environ.get("BENCH_SERVE_PARTS", ",".join(PARTS)).split(",")
if not set(chosen) <= set(PARTS):
    sys.exit(f"bench-serve: BENCH_SERVE_PARTS takes a comma-separated list of {', '.join(PARTS)}")


def wanted(part):
    return part in chosen


with tempfile.TemporaryDirectory() as work:
    window = max(paced_seconds - 10, 1)
    if wanted("metrics"):
        # 0. One /metrics answer's cost, of the build and (BENCH_BASELINE_DIR) an earlier one in turn
        # on the same analyzers.
        baseline = os.environ.get("BENCH_BASELINE_DIR")
        sims, ports = start_sims(["--baud", "9600", "--framing", "7E1"])
        print(f"one /metrics answer, {ANALYZERS} paced analyzers (CPU less serve's own meanwhile):")
        tools = [("before: ", os.path.join(baseline, "tools", "kelvane-cli")), ("after: ", cli)] \
            if baseline else [("", cli)]
        for turn in range(2 if baseline else 1):
            for title, tool in tools:
                print_metrics_cost(title, metrics_cost(tool, ports, work))
        stop_sims(sims)
    if wanted("paced"):
        # 1. Paced analyzers at --interval 1; the CPU and the worst readouts over one quiet window,
        # then 50 clients polling.
        first = paced_run(work, window, http_load=10)
        have_wrk = shutil.which("wrk") is not None
        print(f"paced, {ANALYZERS} kelvane-sim processes at 9600 bit/s 7E1, --interval 1, "
              f"{window:.0f} s without HTTP load (the logs and the energy state, saved at the "
              f"default state interval, in a folder on {file_system(work)}):")
        print(f"  readout time / wire time ({WIRE_MS:.1f} ms), the worst readout of each analyzer "
              f"in that window: {ratio_text(first['ratios'])} (aim: max <= 1.02)")
        print(f"  CPU of serve in that window: {first['readouts']} readouts, "
              f"{first['cpu_ms']:.3f} ms per readout")
        if not have_wrk:
            print("  (wrk not found: the latencies come from a Python client, whose own queueing under "
                  "50 threads inflates them; apt-get install wrk for serve's own figures)")
        for path, values in first["latencies"].items():
            count, p50, p99 = values if have_wrk else (
                len(values), percentile(values, 0.5), percentile(values, 0.99))
            print(f"  then {path} latency under {CLIENTS} clients ({'wrk' if have_wrk else 'Python'}): "
                  f"{count} requests, p50 {p50:.2f} ms, p99 {p99:.2f} ms (aim: p99 <= 10 ms)")
        print(f"  worst readouts while under that load: {ratio_text(first['load_ratios'])}")

    if wanted("mqtt"):
        # 3. MQTT's cost: runs with MQTT off and on in turn (a Mosquitto broker of its own on
        # loopback and one subscriber to every state), compared by their medians, since one
        # difference of two runs is inside the noise. Latency is from the end of a readout to the
        # subscriber's arrival time (%U, microseconds): the end as the simulators log it, the moment
        # the readout's last reply had gone out (the wall clock to the microsecond), and for
        # comparison as serve states it, its start plus its readout_ms (known to the millisecond).
        broker, broker_port = start_broker(work)
        received = os.path.join(work, "states")
        subscriber = start_subscriber(broker_port, received)
        runs = 3
        off, on, broker_ms = [], [], []
        sent = {}  # analyzer name: the simulators' "sent" stamps of every run, in order
        for run in range(runs):
            off.append(paced_run(work, window, sim_logs=tempfile.mkdtemp(dir=work))["cpu_ms"])
            broker_before = cpu_seconds(broker.pid)
            sim_logs = tempfile.mkdtemp(dir=work)
            with_mqtt = paced_run(work, window, mqtt_port=broker_port, sim_logs=sim_logs)
            for name, stamps in sent_stamps(sim_logs).items():
                sent.setdefault(name, []).extend(stamps)
            on.append(with_mqtt)
            broker_ms.append(1000 * (cpu_seconds(broker.pid) - broker_before) / max(with_mqtt["readouts"], 1))
        time.sleep(0.3)
        for process in (subscriber, broker):
            process.send_signal(signal.SIGTERM)
            process.wait()
        delays, sent_delays = publish_delays(received, sent)
        on_cpu = [run["cpu_ms"] for run in on]
        print(f"MQTT on and off in turn, {runs} runs each of the same {ANALYZERS} paced analyzers, "
              f"one Mosquitto on loopback:")
        if delays:
            print(f"  publish latency, end of readout to arrival at a subscriber (aim: p99 <= 20 ms):")
            print(f"    before, the end as start + readout_ms (known to 1 ms): {len(delays)} states, "
                  f"p50 {percentile(delays, 0.5):.2f} ms, p99 {percentile(delays, 0.99):.2f} ms")
        if sent_delays:
            print(f"    after, the end as the simulator's last reply went out (to 1 us): "
                  f"{len(sent_delays)} states, p50 {percentile(sent_delays, 0.5):.3f} ms, "
                  f"p99 {percentile(sent_delays, 0.99):.3f} ms")
        print(f"  CPU of serve per readout, median of {runs}: MQTT off {statistics.median(off):.3f} ms "
              f"(runs {', '.join(f'{v:.3f}' for v in off)}), on {statistics.median(on_cpu):.3f} ms "
              f"(runs {', '.join(f'{v:.3f}' for v in on_cpu)}), difference of the medians "
              f"{statistics.median(on_cpu) - statistics.median(off):+.3f} ms")
        print(f"  CPU of the publisher's thread: median "
              f"{statistics.median(run['publisher_ms'] for run in on):.3f} ms per readout")
        print(f"  CPU of the broker: median {statistics.median(broker_ms):.3f} ms per readout")

    if wanted("state"):
        # 4. Where the energy state is kept, side by side in one run, the kinds taking turns: on a
        # disk (saved once a minute, the default, and after every readout), on tmpfs (after every
        # readout) and nowhere (memory only); with BENCH_BASELINE_DIR also the earlier build on
        # the disk. Every run publishes to MQTT, so that the latency from the end of a readout to
        # a subscriber shows whether a readout waits for the disk.
        disk = StateDisk(work)
        broker, broker_port = start_broker(work)
        shm = tempfile.mkdtemp(dir="/dev/shm") if os.path.isdir("/dev/shm") else None
        try:
            baseline = os.environ.get("BENCH_BASELINE_DIR")
            kinds = [("none (memory only)", cli, lambda: [], None),
                     ("disk, --state-interval readout", cli,
                      lambda: ["--state-dir", disk.fresh_folder(), "--state-interval", "readout"], disk),
                     ("disk, --state-interval 1m", cli,
                      lambda: ["--state-dir", disk.fresh_folder()], disk)]
            if shm:
                kinds.append(("tmpfs, --state-interval readout", cli,
                              lambda: ["--state-dir", tempfile.mkdtemp(dir=shm),
                                       "--state-interval", "readout"], None))
            if baseline:
                kinds.append(("disk, earlier build (every readout)",
                              os.path.join(baseline, "tools", "kelvane-cli"),
                              lambda: ["--state-dir", disk.fresh_folder()], disk))
            print(f"the energy state's place, {window:.0f} s per run, paced analyzers at --interval 1 "
                  f"publishing to one Mosquitto; disk: {disk.where}; tmpfs: "
                  f"{shm or 'none here'}:")
            for count in (ANALYZERS, 4 * ANALYZERS):
                per_save = None  # the device's bytes per save, from the run that saves every readout
                for title, tool, args, counted in kinds:
                    figures = state_run(tool, count, args(), broker_port, work, window, counted)
                    delays = figures["delays"]
                    latency = (f"p50 {percentile(delays, 0.5):6.2f} ms, p99 "
                               f"{percentile(delays, 0.99):6.2f} ms") if delays else "no states"
                    written = ""
                    if figures["written"] is not None:
                        # A save after every readout: the device's bytes per readout are per save.
                        every_readout = "1m" not in title
                        if every_readout:
                            saved = figures["written"] / max(figures["readouts"], 1)
                            per_day = saved * 86400 / 1  # one readout a second
                            if tool == cli:
                                per_save = saved
                            written = (f", device {saved / 1024:5.1f} KiB per save, "
                                       f"{per_day / 1e6:7.1f} MB a day per analyzer")
                        elif per_save is not None or window >= 120:
                            per_day = figures["written"] / figures["seconds"] * 86400 / count \
                                if window >= 120 else per_save * 1440
                            written = f", device {per_day / 1e6:7.1f} MB a day per analyzer" + \
                                ("" if window >= 120 else " (1440 saves of the size above)")
                    print(f"  {count:3d} analyzers, {title:36s}: CPU {figures['cpu_ms']:.3f} ms per "
                          f"readout, end of readout to MQTT {latency}{written}")
        finally:
            broker.send_signal(signal.SIGTERM)
            broker.wait()
            disk.close()
            if shm:
                shutil.rmtree(shm, ignore_errors=True)

    if wanted("tls"):
        # 5. /metrics over plain HTTP and over TLS (the same web config for serve and Debian's
        # prometheus-node-exporter, which serves its own metrics), wrk at one connection (as
        # Prometheus scrapes) and at 50; with BENCH_BASELINE_DIR the earlier build's TLS beside.
        config = tls_setup(work)
        sims, ports = start_sims(["--baud", "9600", "--framing", "7E1"])
        servers = [("serve, plain HTTP", cli, [], "http"), ("serve, TLS", cli, ["--web-config", config], "https")]
        baseline = os.environ.get("BENCH_BASELINE_DIR")
        if baseline:
            servers.append(("earlier build, TLS", os.path.join(baseline, "tools", "kelvane-cli"),
                            ["--web-config", config], "https"))
        print(f"/metrics over HTTP and TLS, {ANALYZERS} paced analyzers (wrk, 5 s each):")
        for title, tool, args, scheme in servers:
            serve, port = start_serve([*ports, "--interval", "1", *args], work, tool)
            time.sleep(3)
            for connections in (1, CLIENTS):
                print_wrk(title, connections, wrk_figures(f"{scheme}://127.0.0.1:{port}/metrics",
                                                          connections))
            stop(serve)
        stop_sims(sims)
        exporter = shutil.which("prometheus-node-exporter")
        if exporter:
            port = free_port()
            # Without its cap of 40 requests at once, which would answer part of the 50 with 503.
            process = subprocess.Popen([exporter, f"--web.listen-address=127.0.0.1:{port}",
                                        f"--web.config.file={config}", "--web.max-requests=0"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            for connections in (1, CLIENTS):
                print_wrk("node exporter, TLS", connections,
                          wrk_figures(f"https://127.0.0.1:{port}/metrics", connections))
            process.send_signal(signal.SIGTERM)
            process.wait()
        else:
            print("  (prometheus-node-exporter not found: apt-get install prometheus-node-exporter)")

    if wanted("memory"):
        # 2. A full history: unpaced simulators read at a short interval until every ring is full.
        sims, ports = start_sims([])
        interval = 0.01
        serve, port = start_serve([*ports, "--interval", str(interval),
                                   "--history", f"{HISTORY_READOUTS * interval}s"], work)
        started = time.monotonic()
        while time.monotonic() - started < 900:
            body = json.loads(get(port, "/api/v1/analyzers"))
            least = min(a["readouts_ok"] for a in body["analyzers"])
            if least >= HISTORY_READOUTS:
                break
            time.sleep(2)
        status = open(f"/proc/{serve.pid}/status").read()
        rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024
        points = len(json.loads(get(port, "/api/v1/analyzers/a1/history?item=voltage_l1")))
        stop(serve)
        stop_sims(sims)
        print(f"memory, {ANALYZERS} analyzers with {points} readouts of history each "
              f"(filled in {time.monotonic() - started:.0f} s): resident {rss:.1f} MB (aim: <= 64 MB)")
