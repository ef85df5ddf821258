"""The figures of scripts/bench-auth.sh (see there). Every process it starts it ends by its id."""
import base64, http.client, os, re, shutil, ssl, statistics, subprocess, sys, tempfile, time, warnings

build, per_kind = sys.argv[1], int(sys.argv[2])
cli = os.path.join(build, "tools", "kelvane-cli")
if not os.access(cli, os.X_OK):
    sys.exit(f"bench-auth: {cli} not found; build first (cmake --build {build})")
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # the system's crypt, as serve's own check

work = tempfile.mkdtemp(prefix="kelvane-bench-auth-")
serve = None
try:
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1", "-keyout", f"{work}/serve.key", "-out",
                    f"{work}/serve.crt"], check=True, capture_output=True)
    hashed = crypt.crypt("right horse", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    with open(f"{work}/web.yml", "w") as config:
        config.write("tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.key\n"
                     f"basic_auth_users:\n  prometheus: {hashed}\n")
    err = open(f"{work}/serve.err", "w+")
    serve = subprocess.Popen([cli, "serve", "--simulate", "1", "--listen", "127.0.0.1:0",
                              "--web-config", f"{work}/web.yml"], stderr=err)
    port = None
    for _ in range(200):
        err.seek(0)
        found = re.search(r"https://127\.0\.0\.1:(\d+)/", err.read())
        if found:
            port = int(found.group(1))
            break
        time.sleep(0.05)
    if port is None:
        sys.exit("bench-auth: serve did not start:\n" + open(err.name).read())

    context = ssl.create_default_context(cafile=f"{work}/serve.crt")
    kinds = {"no credentials": None, "wrong password": "prometheus:wrong horse",
             "unknown user": "mallory:right horse", "right password": "prometheus:right horse"}
    times = {kind: [] for kind in kinds}
    address = 2
    for _ in range(per_kind):
        for kind, credentials in kinds.items():
            source = f"127.0.{address // 250}.{address % 250 + 2}"
            address += 1
            connection = http.client.HTTPSConnection("127.0.0.1", port, context=context,
                                                     source_address=(source, 0), timeout=10)
            connection.connect()  # the handshake is not timed
            headers = {} if credentials is None else {
                "Authorization": "Basic " + base64.b64encode(credentials.encode()).decode()}
            start = time.perf_counter()
            connection.request("GET", "/metrics", headers=headers)
            status = connection.getresponse().status
            times[kind].append((time.perf_counter() - start) * 1000)
            connection.close()
            expected = 200 if kind == "right password" else 401
            if status != expected:
                sys.exit(f"bench-auth: {kind} answered {status}, not {expected}")
    print(f"bcrypt cost 10, {per_kind} requests of each kind over TLS (ms, handshake excluded):")
    for kind, values in times.items():
        values.sort()
        p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
        print(f"  {kind:15s} median {statistics.median(values):7.2f}  p90 {p90:7.2f}")
finally:
    if serve is not None:
        serve.terminate()
        serve.wait()
    shutil.rmtree(work, ignore_errors=True)
