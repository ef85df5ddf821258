"""A long outage of InfluxDB (scripts/soak-fleet.sh): serve of simulated analyzers writing to a
central influxd with a small buffer and a spool in its state folder; the database goes away for
OUTAGE seconds, serve is restarted (SIGTERM) in the middle of it and killed (SIGKILL) and started
once more later in it; when the database returns, every readout the runs that ended by SIGTERM
reported arrives, once, and the killed run's readouts all arrive but for those of its last
interval. Prints what it found and exits 1 when a readout is missing or doubled."""
import json, os, re, shutil, signal, sys, tempfile, time

sys.path.insert(0, os.path.dirname(__file__))
import serve_process  # noqa: E402
from fleet_servers import free_port, influx_query, start_influxd, stop  # noqa: E402

NAME = "soak-fleet"


def main():
    build, analyzers, outage, interval = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), \
        float(sys.argv[4])
    cli, _ = serve_process.tools(build, NAME, need_sim=False)
    work = tempfile.mkdtemp(prefix="kelvane-soak-fleet-")
    state = os.path.join(work, "state")
    os.makedirs(state)
    port = free_port()
    influxd = start_influxd(work, port)
    influx_query(port, "CREATE DATABASE soak")
    args = ["--simulate", str(analyzers), "--interval", str(interval), "--state-dir", state,
            "--influx", f"http://127.0.0.1:{port}", "--influx-db", "soak",
            "--influx-buffer", "4M"]
    done = {f"sim{i}": 0 for i in range(1, analyzers + 1)}
    serve = None
    try:
        def run(seconds):
            process, http, _ = serve_process.start_serve(cli, args, state, NAME)
            time.sleep(seconds)
            return process, http

        def count_done(log):
            for name, count in re.findall(r"(sim\d+): (\d+) readouts? done", log):
                done[name] += int(count)

        serve, _ = run(10)
        print(f"{NAME}: {analyzers} analyzers every {interval:g} s; the database goes away for "
              f"{outage:.0f} s")
        stop(influxd)
        time.sleep(outage / 3)
        stop(serve)
        count_done(open(os.path.join(state, "serve.err")).read())
        serve, _ = run(outage / 3)
        serve.send_signal(signal.SIGKILL)
        serve.wait()
        killed = open(os.path.join(state, "serve.err")).read()
        serve, http = run(outage / 3)
        influxd = start_influxd(work, port)
        for _ in range(600):
            status = json.loads(serve_process.get(http, "/api/v1/outputs"))["influx"]
            if status["reachable"] and status["spooled_readouts"] == 0:
                break
            time.sleep(1)
        time.sleep(2)
        stop(serve)
        count_done(open(os.path.join(state, "serve.err")).read())
        serve = None
        missing = 0
        for name in done:
            answer = influx_query(port, "SELECT count(value) FROM kelvane_voltage WHERE "
                                  f"analyzer = '{name}' AND phase = 'l1'", "soak")
            series = answer["results"][0].get("series")
            stored = series[0]["values"][0][1] if series else 0
            # The killed run said nothing of its readouts: at least those the others reported,
            # at most one a round of the killed run more per interval of it.
            killed_rounds = outage / 3 / interval + 2
            fine = done[name] <= stored <= done[name] + killed_rounds
            missing += 0 if fine else 1
            print(f"  {name}: {stored} readouts stored; {done[name]} reported by the runs that "
                  f"ended by SIGTERM, up to {killed_rounds:.0f} more by the killed one"
                  f"{'' if fine else '  <- wrong'}")
        dropped = re.findall(r"spool is full", killed)
        if dropped:
            print(f"  the spool was full {len(dropped)} times: raise --influx-buffer")
        sys.exit(1 if missing else 0)
    finally:
        if serve is not None and serve.poll() is None:
            stop(serve)
        if influxd.poll() is None:
            stop(influxd)
        shutil.rmtree(work, ignore_errors=True)


main()
