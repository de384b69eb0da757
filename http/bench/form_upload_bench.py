#!/usr/bin/env python3
"""A 100 MB file posted with curl -F over TLS: to the gateway's "__FormNew" of demo's mailbox (the
file becomes an attachment of a new message on the core-server stand-in) and, in the same run on
the same cores, to nginx started here writing the request body to a file (client_body_in_file_only,
the body read by a mirrored subrequest). Prints the median MB/s of the upload, the processor time
per MB of the server processes (the gateway, the core server beside it, nginx's worker) and the
gateway's peak resident memory before and after.

Usage: form_upload_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402
from http_bench import harness, start_nginx, stop  # noqa: E402

RUNS = int(sys.argv[5]) if len(sys.argv) > 5 else 3
AUTH = "demo:demo-pass"
HOST = "demo.example"
SIZE = 100 << 20
TICKS = os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            out += [int(c) for c in f.read().split()]
    return out


def upload(url, path, pids):
    """One curl -F post: (seconds, processor seconds of the pids, HTTP status)."""
    before = [harness.cpu_ticks(p) or 0 for p in pids]
    r = subprocess.run(["curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{time_total} %{http_code}", "-u", AUTH,
                        "-H", "Host: " + HOST, "-F", "Subject=bench", "-F", "Attachment=@%s;filename=bench.bin" % path,
                        url], capture_output=True, text=True, check=True)
    after = [harness.cpu_ticks(p) or 0 for p in pids]
    t, code = r.stdout.split()
    return float(t), [(a - b) / TICKS for a, b in zip(after, before)], int(code)


def measure(name, url, path, pids, names, ok):
    upload(url, path, pids)  # warm-up
    runs = []
    for _ in range(RUNS):
        t, cpu, code = upload(url, path, pids)
        if code not in ok:
            raise SystemExit("%s answered %d" % (name, code))
        runs.append((t, cpu))
    t = statistics.median(r[0] for r in runs)
    cpu = [statistics.median(r[1][i] for r in runs) for i in range(len(pids))]
    per_mb = "  ".join("%s %.2f ms/MB" % (n, c * 1000 / (SIZE / 1e6)) for n, c in zip(names, cpu))
    print("%-8s %8.1f MB/s   %s" % (name, SIZE / t / 1e6, per_mb))


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-upload-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        nginx = None
        try:
            port, tls_port = stack.start_web(tls=True)
            big = os.path.join(tmp, "big.bin")
            with open(big, "wb") as f:
                for _ in range(SIZE >> 20):
                    f.write(os.urandom(1 << 20))
            key, crt = os.path.join(tmp, "n.key"), os.path.join(tmp, "n.crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            for f in (key, crt):
                os.chmod(f, 0o644)
            uport = harness.free_port((port, tls_port))
            body = os.path.join(tmp, "nginx-bodies")
            os.makedirs(body)
            os.chmod(body, 0o777)
            # A server of its own whose POSTs are written whole to files of the body folder.
            server = ("server { listen 127.0.0.1:%d ssl; ssl_certificate %s; ssl_certificate_key %s;"
                      " client_max_body_size 200m; client_body_in_file_only on; client_body_temp_path %s;"
                      " location = /upload { mirror /m; mirror_request_body on; return 204; }"
                      " location = /m { internal; return 204; } }" % (uport, crt, key, body))
            nginx, _ = start_nginx(tmp, {}, (port, tls_port, uport), stack, directives=server, tls=(crt, key))
            stack.wait_listening(uport, "nginx's upload server")
            gw, core = stack.gw.pid, stack.core.pid
            rss = peak_rss_kib(gw)
            print("POST of a %d MiB file with curl -F over TLS, median of %d runs (processor time per MB)"
                  % (SIZE >> 20, RUNS))
            measure("gateway", "https://127.0.0.1:%d/Login/Mailbox/__FormNew" % tls_port, big, [gw, core],
                    ["gateway", "coresrv"], (202,))
            measure("nginx", "https://127.0.0.1:%d/upload" % uport, big, children(nginx.pid), ["worker"], (204,))
            print("gateway peak RSS: %d MiB before, %d MiB after %d uploads" % (rss >> 10, peak_rss_kib(gw) >> 10,
                                                                               RUNS + 1))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
