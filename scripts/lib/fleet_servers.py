"""The servers the fleet scripts start (bench-fleet.py, soak-fleet.py): a central influxd on
loopback with its data in a folder of its own, processes with their output in a log file, and
what /proc tells of them. Each is ended by its process id."""
import json, os, socket, subprocess, time, urllib.parse, urllib.request

import serve_process

INFLUXD = "/usr/bin/influxd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def cpu_seconds(pid):
    """User and system time of pid so far, from /proc."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_bytes(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def folder_bytes(path):
    total = 0
    for folder, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except OSError:
                pass
    return total


def http_json(url, data=None):
    with urllib.request.urlopen(url, data=data, timeout=30) as answer:
        return json.loads(answer.read())


def start(args, work, name):
    """args as a process, its output in work/name.log."""
    log = open(os.path.join(work, name + ".log"), "w")
    return subprocess.Popen(args, stdout=log, stderr=log)


def stop(process):
    serve_process.stop(process)



def start_influxd(work, port):
    """influxd 1.x on 127.0.0.1:port, its data under work/influx (kept across a stop and start)."""
    config = os.path.join(work, "influxdb.conf")
    if not os.path.exists(config):
        open(config, "w").write(
            f'reporting-disabled = true\nbind-address = "127.0.0.1:{free_port()}"\n'
            f'[meta]\n  dir = "{work}/influx/meta"\n'
            f'[data]\n  dir = "{work}/influx/data"\n  wal-dir = "{work}/influx/wal"\n'
            f'  query-log-enabled = false\n'
            f'[http]\n  bind-address = "127.0.0.1:{port}"\n  log-enabled = false\n'
            f'[logging]\n  level = "warn"\n[monitor]\n  store-enabled = false\n'
            f'[continuous_queries]\n  enabled = false\n')
    process = start([INFLUXD, "-config", config], work, "influxd")
    if not wait_listening(port):
        stop(process)
        raise SystemExit(f"influxd did not start (see {work}/influxd.log)")
    return process


def influx_query(port, statement, db=None):
    """An InfluxQL statement on /query, its answer as JSON."""
    target = f"http://127.0.0.1:{port}/query?epoch=ns"
    if db:
        target += f"&db={db}"
    return http_json(target, data=urllib.parse.urlencode({"q": statement}).encode())
