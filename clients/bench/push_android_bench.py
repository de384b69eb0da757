#!/usr/bin/env python3
"""Android pushes per second through one Android agent with a cached access token, and
service-account assertions (RS256 JWTs with a 2048-bit key) signed per second.

push_send --android (one agent, N notices queued at once, each pushed as one HTTPS POST to the
v1 API and its answer awaited before the next; the token bought by the first notice and then
cached) against the stand-in of the messaging service (clients/tests/fcm_standin.py, Python's
http.server over TLS, json.loads on every body). As a reference on the same cores, curl sends the
same POST N times over one kept-alive connection to the same stand-in. push_send --sign N times
the assertions alone; as a reference, python3-jwt signs the same claims with the same key.

Usage: push_android_bench.py <push_send> [--count N] [--sign N] [--rounds R]
Prints one line per load: the median over the rounds.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "..", "tests", "fcm_standin.py")
sys.path.insert(0, "/usr/lib/python3/dist-packages")


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def setup(folder):
    p = lambda n: os.path.join(folder, n)  # noqa: E731
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("ca.key"),
            "-out", p("ca.crt"), "-subj", "/CN=Push Bench CA", "-days", "2")
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("server.key"),
            "-out", p("server.csr"), "-subj", "/CN=server.bench")
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
            "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext"))
    with open(p("server.pem"), "w") as out:
        out.write(open(p("server.crt")).read() + open(p("server.key")).read())
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", p("account.key"))
    openssl("pkey", "-in", p("account.key"), "-pubout", "-out", p("account.pub"))
    return p


def start_standin(p):
    open(p("script.txt"), "w").close()
    proc = subprocess.Popen(["/usr/bin/python3", STANDIN, "--cert", p("server.pem"), "--jwt-key", p("account.pub"),
                             "--api-key", "bench-key", "--port-file", p("port"), "--record", os.devnull,
                             "--script", p("script.txt")])
    for _ in range(3000):
        if os.path.exists(p("port")):
            return proc, int(open(p("port")).read())
        if proc.poll() is not None:
            break
        time.sleep(0.01)
    raise SystemExit("the stand-in did not start")


def write_account(p, port):
    with open(p("account.json"), "w") as f:
        json.dump({"type": "service_account", "project_id": "bench", "private_key_id": "0" * 40,
                   "private_key": open(p("account.key")).read(), "client_email": "bench@bench.iam.example",
                   "client_id": "1" * 21, "token_uri": "https://127.0.0.1:%d/token" % port}, f)
    os.chmod(p("account.json"), 0o600)


def run(cmd, pattern):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=900).stdout
    m = re.search(pattern, out)
    if not m:
        raise SystemExit("%s said: %s" % (cmd[0], out))
    return float(m.group(1))


def curl_rate(p, port, count):
    body = json.dumps({"message": {"token": "curl", "android": {"notification": {"notification_count": 1}}}})
    # The stand-in wants the latest token: curl buys one first, as the agent does.
    import jwt  # noqa: PLC0415
    now = int(time.time())
    assertion = jwt.encode({"iat": now, "exp": now + 3600, "iss": "bench@bench.iam.example",
                            "aud": "https://127.0.0.1:%d/token" % port, "scope": "s"},
                           open(p("account.key")).read(), algorithm="RS256")
    answer = subprocess.run(["curl", "-s", "--cacert", p("ca.crt"), "-d", "assertion=%s&grant_type=x" % assertion,
                             "https://127.0.0.1:%d/token" % port], check=True, capture_output=True, text=True).stdout
    token = json.loads(answer)["access_token"]
    url = "https://127.0.0.1:%d/v1/projects/bench/messages:send" % port
    args = ["curl", "-s"]
    for i in range(count):
        args += (["--next"] if i else []) + ["-o", "/dev/null", "-H", "Content-Type: application/json", "-H",
                                             "Authorization: Bearer " + token, "--cacert", p("ca.crt"), "-d", body, url]
    start = time.monotonic()
    subprocess.run(args, check=True, timeout=900)
    return count / (time.monotonic() - start)


def pyjwt_rate(p, count):
    import jwt  # noqa: PLC0415
    key = open(p("account.key")).read()
    from cryptography.hazmat.primitives import serialization  # noqa: PLC0415
    k = serialization.load_pem_private_key(key.encode(), None)
    start = time.monotonic()
    for _ in range(count):
        now = int(time.time())
        jwt.encode({"iat": now, "exp": now + 3600, "iss": "bench@bench.iam.example", "aud": "https://t/token",
                    "scope": "s"}, k, algorithm="RS256", headers={"kid": "0" * 40})
    return count / (time.monotonic() - start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("push_send")
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--sign", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="push-android-bench") as folder:
        p = setup(folder)
        proc, port = start_standin(p)
        try:
            write_account(p, port)
            base = ["--ca", p("ca.crt"), "--account", p("account.json")]
            rows = {"android pushes/s, cached token (push_send)": [], "POSTs/s to the same stand-in (curl, one connection)": [],
                    "JWT signings/s (push_send)": [], "JWT signings/s (python3-jwt)": []}
            for _ in range(a.rounds):
                rows["android pushes/s, cached token (push_send)"].append(run(
                    [a.push_send, "--android", "https://127.0.0.1:%d" % port, "--count", str(a.count)] + base,
                    r"PUSHED sent=%d .* per_second=(\d+)" % a.count))
                rows["POSTs/s to the same stand-in (curl, one connection)"].append(curl_rate(p, port, a.count))
                rows["JWT signings/s (push_send)"].append(run([a.push_send, "--sign", str(a.sign)] + base,
                                                              r"SIGNED count=%d .* per_second=(\d+)" % a.sign))
                rows["JWT signings/s (python3-jwt)"].append(pyjwt_rate(p, a.sign))
            for name, values in rows.items():
                print("%-55s %8.0f" % (name, statistics.median(values)))
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
