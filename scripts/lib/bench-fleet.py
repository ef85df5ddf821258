"""Figures of many sites sending to one store (scripts/bench-fleet.sh): N sites on this machine,
each a serve of simulated analyzers with its Prometheus in agent mode (the shipped agent.yml)
and its InfluxDB writer, against one central Prometheus (remote-write receiver) and one central
influxd. Prints what the centrals take in, their CPU and memory per site and per analyzer, the
disk per analyzer per day, and the delay from a readout to the central; then the bytes one
readout takes in the InfluxDB buffer (memory and spool). Passes or fails nothing."""
import json, os, re, shutil, signal, socket, statistics, subprocess, sys, tempfile, time
import urllib.parse, urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import serve_process  # noqa: E402
from fleet_servers import (INFLUXD, cpu_seconds, folder_bytes, free_port, http_json,  # noqa: E402
                           influx_query, rss_bytes, start, start_influxd, stop, wait_listening)

NAME = "bench-fleet"
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROMETHEUS = "/usr/bin/prometheus"


def agent_config(work, site, serve_port, central_port, scrape):
    """The shipped agent.yml with this site, its serve and the central (plain HTTP here)."""
    text = open(os.path.join(ROOT, "monitoring", "prometheus", "agent.yml")).read()
    text = text.replace("site: north", f"site: {site}")
    text = text.replace("scrape_interval: 10s", f"scrape_interval: {scrape}")
    text = text.replace("127.0.0.1:8750", f"127.0.0.1:{serve_port}")
    text = text.replace("https://central.example:9090", f"http://127.0.0.1:{central_port}")
    # The bench's central has no login nor TLS: those parts go.
    text = re.sub(r"    basic_auth:\n(      .*\n)+", "", text)
    text = re.sub(r"    tls_config:\n(      .*\n)+", "", text)
    path = os.path.join(work, f"agent-{site}.yml")
    open(path, "w").write(text)
    return path


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else float("nan")


def main():
    build, sites, analyzers, seconds, interval, scrape = sys.argv[1:7]
    sites, analyzers, seconds, interval = int(sites), int(analyzers), float(seconds), float(interval)
    cli, _ = serve_process.tools(build, NAME, need_sim=False)
    for program in (PROMETHEUS, INFLUXD):
        if not os.access(program, os.X_OK):
            sys.exit(f"{NAME}: {program} is not installed (scripts/install-deps.sh installs it)")
    work = tempfile.mkdtemp(prefix="kelvane-bench-fleet-")
    processes = []
    try:
        # The centrals.
        prom_port = free_port()
        os.makedirs(os.path.join(work, "central"))
        open(os.path.join(work, "central.yml"), "w").write("global: {}\n")
        central = start([PROMETHEUS, f"--config.file={work}/central.yml",
                         f"--storage.tsdb.path={work}/central",
                         "--web.enable-remote-write-receiver",
                         f"--web.listen-address=127.0.0.1:{prom_port}", "--log.level=warn"],
                        work, "central-prometheus")
        processes.append(central)
        influx_port = free_port()
        influxd = start_influxd(work, influx_port)
        processes.append(influxd)
        if not wait_listening(prom_port) or not wait_listening(influx_port):
            sys.exit(f"{NAME}: a central server did not start (see {work})")
        influx_query(influx_port, "CREATE DATABASE fleet")

        # The sites.
        serves, agents = [], []
        for i in range(1, sites + 1):
            site = f"site{i}"
            state = os.path.join(work, site)
            os.makedirs(state)
            serve, port, _ = serve_process.start_serve(
                cli, ["--simulate", str(analyzers), "--interval", str(interval),
                      "--state-dir", state, "--influx", f"http://127.0.0.1:{influx_port}",
                      "--influx-db", "fleet", "--influx-tag", f"site={site}"], state, NAME)
            serves.append((site, serve, port))
            processes.append(serve)
            agent = start([PROMETHEUS, "--enable-feature=agent",
                           f"--config.file={agent_config(work, site, port, prom_port, scrape)}",
                           f"--storage.agent.path={work}/{site}-wal",
                           f"--web.listen-address=127.0.0.1:{free_port()}", "--log.level=warn"],
                          work, f"agent-{site}")
            agents.append(agent)
            processes.append(agent)

        # Settle, then measure over the window.
        time.sleep(max(15.0, 3 * float(scrape.rstrip("s"))))

        def influx_written():
            return sum(json.loads(serve_process.get(port, "/api/v1/outputs"))["influx"]
                       ["points_written"] for _, _, port in serves)

        def prom_appended():
            text = urllib.request.urlopen(f"http://127.0.0.1:{prom_port}/metrics",
                                          timeout=30).read().decode()
            found = re.search(r"^prometheus_tsdb_head_samples_appended_total(?:\{[^}]*\})? (\S+)$",
                              text, re.M)
            return float(found.group(1)) if found else float("nan")

        def cpu(group):
            return sum(cpu_seconds(p.pid) for p in group)

        marks = {"serve": cpu([s for _, s, _ in serves]), "agent": cpu(agents),
                 "central": cpu([central]), "influxd": cpu([influxd])}
        disk = {"central": folder_bytes(f"{work}/central"), "influxd": folder_bytes(f"{work}/influx")}
        points0, samples0 = influx_written(), prom_appended()
        began = time.monotonic()
        prom_delays, influx_delays = [], []
        last_prom = last_influx = None
        query = urllib.parse.quote('max(kelvane_last_readout_timestamp_seconds{site="site1"})')
        influx_query = urllib.parse.quote(
            "SELECT last(value) FROM kelvane_voltage WHERE site = 'site1' AND phase = 'l1'")
        while time.monotonic() - began < seconds:
            now = time.time()
            answer = http_json(f"http://127.0.0.1:{prom_port}/api/v1/query?query={query}")
            result = answer["data"]["result"]
            if result:
                value = float(result[0]["value"][1])
                if value != last_prom and last_prom is not None:
                    prom_delays.append(now - value)
                last_prom = value
            answer = http_json(f"http://127.0.0.1:{influx_port}/query?db=fleet&epoch=ns"
                               f"&q={influx_query}")
            series = answer["results"][0].get("series")
            if series:
                stamp = series[0]["values"][0][0] / 1e9
                if stamp != last_influx and last_influx is not None:
                    influx_delays.append(now - stamp)
                last_influx = stamp
            time.sleep(0.1)
        span = time.monotonic() - began
        points1, samples1 = influx_written(), prom_appended()
        used = {key: (cpu(group) - marks[key]) / span for key, group in
                (("serve", [s for _, s, _ in serves]), ("agent", agents), ("central", [central]),
                 ("influxd", [influxd]))}
        grown = {"central": folder_bytes(f"{work}/central") - disk["central"],
                 "influxd": folder_bytes(f"{work}/influx") - disk["influxd"]}
        total = sites * analyzers
        day = 86400 / span

        print(f"{NAME}: {sites} sites x {analyzers} simulated analyzers, readouts every "
              f"{interval:g} s, agents scrape every {scrape}, {span:.0f} s measured")
        print(f"  central Prometheus ingests {(samples1 - samples0) / span:,.0f} samples/s "
              f"({(samples1 - samples0) / span / total:.1f} per analyzer)")
        print(f"  central influxd ingests   {(points1 - points0) / span:,.0f} points/s "
              f"({(points1 - points0) / span / total:.1f} per analyzer)")
        for key, title in (("central", "central Prometheus"), ("influxd", "central influxd")):
            pid = central.pid if key == "central" else influxd.pid
            print(f"  {title:19} CPU {100 * used[key]:5.1f} % of a core "
                  f"({100 * used[key] / sites:.2f} % per site, "
                  f"{100 * used[key] / total:.3f} % per analyzer), "
                  f"RSS {rss_bytes(pid) / 2**20:.0f} MiB "
                  f"({rss_bytes(pid) / 2**20 / sites:.1f} MiB per site)")
            print(f"  {title:19} disk {grown[key] * day / total / 2**20:.1f} MiB per analyzer "
                  f"per day (growth over the window; the WAL before compaction)")
        serve_rss = statistics.mean(rss_bytes(s.pid) for _, s, _ in serves)
        agent_rss = statistics.mean(rss_bytes(a.pid) for a in agents)
        print(f"  on a site: serve CPU {100 * used['serve'] / sites:.1f} %, RSS "
              f"{serve_rss / 2**20:.0f} MiB; agent CPU {100 * used['agent'] / sites:.1f} %, RSS "
              f"{agent_rss / 2**20:.0f} MiB "
              f"(per analyzer: {100 * (used['serve'] + used['agent']) / total:.2f} % CPU)")
        for title, delays in (("Prometheus", prom_delays), ("InfluxDB", influx_delays)):
            print(f"  readout to the central {title:10}: p50 {percentile(delays, 0.5):.2f} s, "
                  f"p99 {percentile(delays, 0.99):.2f} s ({len(delays)} readouts seen)")

        # The InfluxDB buffer: a site whose database is away, in memory only and with a spool.
        closed = free_port()
        per = {}
        for where in ("memory", "spool"):
            state = os.path.join(work, where)
            os.makedirs(state)
            args = ["--simulate", str(analyzers), "--interval", str(interval), "--influx",
                    f"http://127.0.0.1:{closed}", "--influx-db", "fleet", "--influx-tag",
                    "site=north"]
            if where == "spool":
                args += ["--state-dir", state]
            serve, port, _ = serve_process.start_serve(cli, args, state, NAME)
            processes.append(serve)
            time.sleep(min(seconds, 20))
            status = json.loads(serve_process.get(port, "/api/v1/outputs"))["influx"]
            stop(serve)
            if status["buffered_readouts"]:
                per[where] = status["buffered_bytes"] / status["buffered_readouts"]
                points = status["buffered_points"] / status["buffered_readouts"]
        if len(per) == 2:
            print(f"  InfluxDB buffer: a readout of {points:.0f} points takes {per['memory']:,.0f} "
                  f"bytes in memory, {per['spool']:,.0f} bytes in the spool")
            sizes = (("256M", 2**28), ("1G", 2**30), ("4G", 2**32))
            for n, every in ((1, 1), (8, 1), (8, 10), (32, 10)):
                spans = []
                for title, size in sizes:
                    hours = size / per["spool"] / (n / every) / 3600
                    spans.append(f"{title} {hours:,.0f} h")
                print(f"    spool of {n} analyzers every {every} s: " + ", ".join(spans))
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                stop(process)
        shutil.rmtree(work, ignore_errors=True)


main()
