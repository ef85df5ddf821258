"""What the benchmark scripts share: the build's tools, kelvane-cli serve started on a free
loopback port and ended by its process id, and a GET on it."""
import http.client, os, re, signal, subprocess, sys, time


def tools(build, name, need_sim=True):
    """kelvane-cli and kelvane-sim of the build tree; ends the script with a message when one is
    missing."""
    cli = os.path.join(build, "tools", "kelvane-cli")
    sim = os.path.join(build, "sim", "kelvane-sim")
    for tool in (cli, sim) if need_sim else (cli,):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{name}: {tool} not found; build first (cmake --build {build})")
    return cli, sim


def start_serve(cli, args, work, name):
    """serve with args on 127.0.0.1:0: the process, its port and the seconds it took to say so."""
    err = open(os.path.join(work, "serve.err"), "w+")
    started = time.monotonic()
    process = subprocess.Popen([cli, "serve", "--listen", "127.0.0.1:0", *args], stderr=err)
    for _ in range(2000):
        err.seek(0)
        found = re.search(r"https?://127\.0\.0\.1:(\d+)/", err.read())
        if found:
            return process, int(found.group(1)), time.monotonic() - started
        if process.poll() is not None:
            break
        time.sleep(0.01)
    process.kill()
    process.wait()
    sys.exit(f"{name}: serve did not start:\n" + open(err.name).read())


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("GET", path)
    body = connection.getresponse().read()
    connection.close()
    return body
