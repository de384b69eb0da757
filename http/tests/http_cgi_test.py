#!/usr/bin/env python3
"""CGI programs end to end: the gateway on the core-server stand-in runs shell and Python scripts
below its "cgi-bin" and "cgi-win" folders for curl and Python requests (GET with a query, POST
bodies, nph output, local redirects, a program that hangs, one that writes 20 MB and one that
writes without end, many at once), leaves no process and no temporary file behind, and gives the
same CGI/1.1 variables, arguments, statuses and headers as lighttpd's mod_cgi running the same
scripts.

Usage: http_cgi_test.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture>
"""
import concurrent.futures
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import requests

ZARUVEVU, WRITE_MG, CORESRV, FIXTURE = sys.argv[1:5]
del sys.argv[1:5]
SCALE = float(os.environ.get("ZR_TEST_TIME_SCALE", "1"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

HOST = "demo.example"
TIMEOUT = 3  # the gateway's time for a program (seconds)
MAX_OUTPUT = 32 << 20

SCRIPTS = {
    # Python: its arguments, environment and input as JSON.
    "cgi-bin/show.py": """#!/usr/bin/python3
import json, os, sys
data = sys.stdin.buffer.read().decode("latin-1")
sys.stdout.write("Content-Type: application/json\\r\\n\\r\\n")
sys.stdout.write(json.dumps({"argv": sys.argv[1:], "env": dict(os.environ), "stdin": data}))
""",
    # Shell: the same as lines.
    "cgi-bin/show.sh": """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
for a in "$@"; do printf 'ARG=%s\\n' "$a"; done
printf 'QUERY=%s\\nMETHOD=%s\\nLENGTH=%s\\nSTDIN=' "$QUERY_STRING" "$REQUEST_METHOD" "$CONTENT_LENGTH"
cat
""",
    "cgi-bin/status.sh": """#!/bin/sh
printf 'Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\nX-Mine: 1\\r\\nSet-Cookie: a=1\\r\\nSet-Cookie: b=2\\r\\n\\r\\ngone'
""",
    "cgi-bin/bad.sh": "#!/bin/sh\nprintf 'Status: abc\\n\\nbody'\n",
    "cgi-bin/nph-raw.sh": "#!/bin/sh\nprintf 'HTTP/1.1 299 Mine\\r\\nContent-Length: 4\\r\\nX-Raw: yes\\r\\n\\r\\n\\001\\002ab'\n",
    "cgi-bin/go.sh": "#!/bin/sh\nprintf 'Location: /cgi-bin/show.sh?from+go\\n\\n'\n",
    "cgi-bin/home.sh": "#!/bin/sh\nprintf 'Location: /some/page.html\\n\\n'\n",
    "cgi-bin/self.sh": "#!/bin/sh\nprintf 'Location: /cgi-bin/self.sh\\n\\n'\n",
    "cgi-bin/away.sh": "#!/bin/sh\nprintf 'Location: http://elsewhere.example/x\\n\\n'\n",
    "cgi-bin/hang.sh": "#!/bin/sh\necho $$ > \"$PIDFILE_DIR/hang.pid\"\nsleep 300 &\necho $! >> \"$PIDFILE_DIR/hang.pid\"\nwait\n",
    "cgi-bin/big.sh": "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\nexec head -c 20971520 /dev/zero\n",
    "cgi-bin/flood.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nexec yes\n",
    "cgi-bin/silent.sh": "#!/bin/sh\necho 'to the log only' >&2\n",
    "cgi-bin/noread.sh": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nread nothing'\n",
    # A status line of its own, then a part that waits for word from the test through a named pipe.
    "cgi-bin/nph-wait.sh": """#!/bin/sh
printf 'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\nfirst;'
read line < "$PIDFILE_DIR/feed"
printf 'then %s' "$line"
""",
    # Output now and then, for twice the gateway's time limit in all.
    "cgi-bin/steady.sh": """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
i=0
while [ $i -lt 12 ]; do echo "tick $i"; i=$((i + 1)); sleep 0.5; done
""",
    "cgi-win/w.sh": """#!/bin/sh
{ printf 'Content-Type: text/plain\\r\\n\\r\\n'; tr -d '\\r' < "$1"; printf 'CONTENT='; cat "$2"; } > "$3"
""",
}


def write_scripts(root):
    for name, text in SCRIPTS.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


def children(pid):
    """The processes whose parent is pid, with their states."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), fields[0]))
    return found


class CGI(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-cgi")
        # The gateway's temporary files go to a folder of the test's own, to be counted.
        cls.tmpfiles = os.path.join(cls.tmp.name, "tmp")
        os.makedirs(cls.tmpfiles)
        cls.pids = os.path.join(cls.tmp.name, "pids")
        os.makedirs(cls.pids)
        cls.saved_env = {k: os.environ.get(k) for k in ("TMPDIR", "PIDFILE_DIR", "LANG", "TZ")}
        os.environ.update({"TMPDIR": cls.tmpfiles, "PIDFILE_DIR": cls.pids, "LANG": "C.UTF-8", "TZ": "UTC"})
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cf = ("[Config]\nSET_NumWorkerThreads = 8\nSET_CGITimeout = %d\nSET_CGIMaxOutputBytes = %d\n"
              "SET_CGIPassEnvironment = PATH LANG TZ PIDFILE_DIR\n" % (TIMEOUT, MAX_OUTPUT))
        cls.port, cls.tls_port = cls.stack.start_web((), cf, tls=True)
        write_scripts(cls.stack.home)
        cls.base = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        for k, v in cls.saved_env.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        cls.stack.finish(cls.tmp)

    def tearDown(self):
        # No program outlives its request, and no temporary file its run.
        self.assertEqual([c for c in children(self.stack.gw.pid)], [])
        self.assertEqual([f for f in os.listdir(self.tmpfiles) if f.startswith("cgi")], [])

    def curl(self, path, *args):
        r = subprocess.run(["curl", "-sS", "-i", "--max-time", str(60 * SCALE), "-H", "Host: " + HOST] + list(args) +
                           [self.base + path], capture_output=True, timeout=120 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        return harness.split_http_answer(r.stdout)

    def get(self, path, **kw):
        return requests.get(self.base + path, headers={"Host": HOST}, timeout=60 * SCALE, allow_redirects=False, **kw)

    def test_get_with_a_query_of_words_and_of_fields(self):
        status, _, body = self.curl("/cgi-bin/show.sh?a+b%20c+%24(id)+%3B+%60x%60")
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), "ARG=a\nARG=b c\nARG=$(id)\nARG=;\nARG=`x`\n"
                                        "QUERY=a+b%20c+%24(id)+%3B+%60x%60\nMETHOD=GET\nLENGTH=0\nSTDIN=")
        # (curl sends the query as written; Python requests would normalise %41 to A.)
        status, headers, body = self.curl("/cgi-bin/show.py?x=1&y=%41")
        self.assertEqual(status, 200)
        self.assertIn(("Content-Type", "application/json"), headers)
        got = json.loads(body)
        self.assertEqual(got["argv"], [])
        self.assertEqual(got["env"]["QUERY_STRING"], "x=1&y=%41")
        self.assertEqual(got["env"]["REQUEST_METHOD"], "GET")
        self.assertEqual(got["env"]["SCRIPT_NAME"], "/cgi-bin/show.py")
        self.assertEqual(got["env"]["SERVER_PORT"], str(self.port))
        self.assertEqual(got["env"]["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(got["env"]["SERVER_ADDR"], "127.0.0.1")
        self.assertEqual(got["env"]["LANG"], "C.UTF-8")
        self.assertEqual(got["env"]["TZ"], "UTC")
        self.assertNotIn("TMPDIR", got["env"])
        self.assertEqual(got["stdin"], "")

    def test_post_bodies_reach_the_program(self):
        status, _, body = self.curl("/cgi-bin/show.sh?w", "-d", "a=1&b=two words")
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), "QUERY=w\nMETHOD=POST\nLENGTH=15\nSTDIN=a=1&b=two words")
        blob = bytes(range(256)) * 4096
        r = requests.post(self.base + "/cgi-bin/show.py/more/path", data=blob, timeout=60 * SCALE,
                          headers={"Host": HOST, "Content-Type": "application/octet-stream", "X-Forwarded-For": "10.9.9.9",
                                   "Proxy": "http://evil.example/"})
        self.assertEqual(r.status_code, 200)
        got = r.json()
        self.assertEqual(got["stdin"].encode("latin-1"), blob)
        env = got["env"]
        self.assertEqual(env["CONTENT_LENGTH"], str(len(blob)))
        self.assertEqual(env["CONTENT_TYPE"], "application/octet-stream")
        self.assertEqual(env["PATH_INFO"], "/more/path")
        self.assertEqual(env["HTTP_X_FORWARDED_FOR"], "10.9.9.9")
        self.assertNotIn("HTTP_PROXY", env)
        self.assertNotIn("HTTP_CONTENT_TYPE", env)
        # A large body to a program that reads none of it.
        big = b"z" * (30 << 20)
        r = requests.post(self.base + "/cgi-bin/noread.sh", data=big, headers={"Host": HOST}, timeout=120 * SCALE)
        self.assertEqual((r.status_code, r.text), (200, "read nothing"))

    def test_statuses_headers_and_raw_output(self):
        status, headers, body = self.curl("/cgi-bin/status.sh")
        self.assertEqual((status, body), (404, b"gone"))
        self.assertIn(("X-Mine", "1"), headers)
        self.assertEqual([v for n, v in headers if n.lower() == "set-cookie"], ["a=1", "b=2"])
        self.assertEqual(self.curl("/cgi-bin/bad.sh")[0], 500)
        status, headers, _ = self.curl("/cgi-bin/away.sh")
        self.assertEqual(status, 302)
        self.assertEqual([v for n, v in headers if n.lower() == "location"], ["http://elsewhere.example/x"])
        # Standard error is not the answer.
        self.assertEqual(self.curl("/cgi-bin/silent.sh")[::2], (204, b""))
        # nph: the program's bytes, unchanged.
        with socket.create_connection(("127.0.0.1", self.port), timeout=30 * SCALE) as s:
            s.sendall(b"GET /cgi-bin/nph-raw.sh HTTP/1.0\r\nHost: demo.example\r\n\r\n")
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(got, b"HTTP/1.1 299 Mine\r\nContent-Length: 4\r\nX-Raw: yes\r\n\r\n\x01\x02ab")

    def test_local_redirects(self):
        status, _, body = self.curl("/cgi-bin/go.sh")
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), "ARG=from\nARG=go\nQUERY=from+go\nMETHOD=GET\nLENGTH=0\nSTDIN=")
        self.assertEqual(self.curl("/cgi-bin/self.sh")[0], 500)
        # A document that is no program is served in the program's place, after a GET or a POST.
        for args in ((), ("-d", "a=1")):
            status, _, body = self.curl("/cgi-bin/home.sh", *args)
            self.assertEqual(status, 200, args)
            self.assertIn(b"/some/page.html", body)
        # The connection serves the next request after either.
        r = requests.Session()
        for path in ("/cgi-bin/self.sh", "/cgi-bin/go.sh", "/cgi-bin/show.sh?again"):
            got = r.get(self.base + path, headers={"Host": HOST}, timeout=60 * SCALE)
            self.assertIn(got.status_code, (200, 500))
        self.assertEqual(got.text, "ARG=again\nQUERY=again\nMETHOD=GET\nLENGTH=0\nSTDIN=")

    def test_a_program_that_hangs_is_killed_with_what_it_started(self):
        pidfile = os.path.join(self.pids, "hang.pid")
        status, _, body = self.curl("/cgi-bin/hang.sh")
        self.assertEqual(status, 504)
        self.assertIn(b"Timeout waiting for gateway /cgi-bin/hang.sh to exit", body)
        with open(pidfile) as f:
            pids = [int(x) for x in f.read().split()]
        self.assertEqual(len(pids), 2)
        for pid in pids:
            # Gone, not even a zombie (the background sleep's parent was the killed shell).
            deadline = time.time() + 10 * SCALE
            while os.path.exists("/proc/%d" % pid) and time.time() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.exists("/proc/%d" % pid), pid)

    def test_output_of_20_mb_arrives_and_endless_output_is_cut(self):
        r = self.get("/cgi-bin/big.sh")
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.headers["Content-Length"], str(20 << 20))
        self.assertEqual(r.content, b"\0" * (20 << 20))
        status, _, body = self.curl("/cgi-bin/flood.sh")
        self.assertEqual(status, 502)
        self.assertIn(b"Too much output from gateway /cgi-bin/flood.sh", body)

    def test_raw_output_reaches_the_client_while_the_program_runs(self):
        # The program's first part must arrive before the test lets it write the rest; then the
        # connection ends, as only its end can frame what the program wrote (HTTP/1.1, no length).
        feed = os.path.join(self.pids, "feed")
        os.mkfifo(feed)
        fd = os.open(feed, os.O_RDWR)
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=30 * SCALE) as s:
                s.sendall(b"GET /cgi-bin/nph-wait.sh HTTP/1.1\r\nHost: demo.example\r\n\r\n")
                got = b""
                while not got.endswith(b"first;"):
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, got)
                    got += chunk
                os.write(fd, b"go\n")
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
        finally:
            os.close(fd)
            os.remove(feed)
        self.assertEqual(got, b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst;then go")

    def test_the_time_limit_is_for_silence(self):
        # Six seconds of output every half second under a limit of three seconds of silence.
        start = time.time()
        status, _, body = self.curl("/cgi-bin/steady.sh")
        self.assertEqual(status, 200)
        self.assertEqual(body.decode(), "".join("tick %d\n" % i for i in range(12)))
        self.assertGreaterEqual(time.time() - start, 2 * TIMEOUT)

    def tls_env(self, path="/cgi-bin/show.py", *args):
        r = subprocess.run(["curl", "-sS", "-k", "--max-time", str(60 * SCALE), "-H", "Host: " + HOST] + list(args) +
                           ["https://127.0.0.1:%d%s" % (self.tls_port, path)], capture_output=True, timeout=120 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)["env"]

    def test_tls_variables(self):
        env = self.tls_env()
        self.assertEqual(env["HTTPS"], "on")
        self.assertIn(env["SSL_PROTOCOL"], ("TLSv1.2", "TLSv1.3"))
        self.assertTrue(env["SSL_CIPHER"])
        self.assertRegex(env["SSL_CIPHER_USEKEYSIZE"], r"^[1-9][0-9]*$")
        self.assertRegex(env["SSL_CIPHER_ALGKEYSIZE"], r"^[1-9][0-9]*$")
        self.assertEqual(env["SSL_CIPHER_EXPORT"], "false")
        self.assertEqual(env["HTTPS_PORT"], str(self.tls_port))
        self.assertEqual(env["SERVER_PORT"], str(self.tls_port))
        self.assertRegex(env["SSL_VERSION_LIBRARY"], r"^OpenSSL/[0-9][^ ]*$")
        if "SSL_SESSION_ID" in env:
            self.assertRegex(env["SSL_SESSION_ID"], r"^([0-9A-F]{2}){1,32}$")
        # The certificate the connection presented, as one line, and its names.
        pem = ssl.get_server_certificate(("127.0.0.1", self.tls_port))
        line = env["SSL_SERVER_CERT"]
        self.assertNotIn("\n", line)
        self.assertNotIn("PRIVATE", line)
        self.assertTrue(line.endswith("\\n\\n"), line[-20:])
        self.assertEqual(line.replace("\\n", "\n").split(), pem.split())
        names = subprocess.run(["openssl", "x509", "-noout", "-subject", "-issuer", "-serial", "-nameopt", "compat"],
                               input=pem.encode(), capture_output=True, check=True).stdout.decode().splitlines()
        fields = dict(n.split("=", 1) for n in names)
        self.assertEqual(env["SSL_SERVER_S_DN"], fields["subject"].strip())
        self.assertEqual(env["SSL_SERVER_I_DN"], fields["issuer"].strip())
        self.assertEqual(int(env["SSL_SERVER_M_SERIAL"]), int(fields["serial"], 16))
        cn = re.search(r"/CN=([^/]*)", fields["subject"]).group(1)
        self.assertEqual(env["SSL_SERVER_S_DN_CN"], cn)
        for name in ("SSL_SERVER_V_START", "SSL_SERVER_V_END", "SSL_SERVER_A_SIG", "SSL_SERVER_A_KEY"):
            self.assertTrue(env.get(name), name)
        # No client certificate: none of its variables.
        self.assertEqual([k for k in env if k.startswith("SSL_CLIENT_")], [])
        # Over plain HTTP only the library's version.
        status, _, body = self.curl("/cgi-bin/show.py")
        plain = json.loads(body)["env"]
        self.assertEqual(sorted(k for k in plain if k.startswith("SSL") or k.startswith("HTTPS")),
                         ["SSLEAY_VERSION", "SSL_VERSION_LIBRARY"])

    def test_paths_no_program_answers_to(self):
        os.symlink("/bin/sh", os.path.join(self.stack.home, "cgi-bin", "outside"))
        try:
            for path in ("/cgi-bin/outside", "/cgi-bin/missing.sh", "/cgi-bin/../zaruvevu.cf", "/cgi-bin/%2e%2e/zaruvevu.cf",
                         "/cgi-BIN/show.sh"):
                self.assertEqual(self.curl(path, "--path-as-is")[0], 404, path)
        finally:
            os.remove(os.path.join(self.stack.home, "cgi-bin", "outside"))

    def test_wincgi_files(self):
        status, _, body = self.curl("/cgi-win/w.sh?q", "-d", "a=1&b=%41%42", "-H", "Accept: text/html, image/gif;q=0.5")
        self.assertEqual(status, 200)
        text = body.decode()
        for line in ("Request Method=POST", "Query String=q", "Content Length=12", "CGI Version=CGI/1.1 WIN",
                     "[Accept]\ntext/html=Yes\nimage/gif=q=0.5\n", "[Form Literal]\na=1\nb=AB\n", "CONTENT=a=1&b=%41%42"):
            self.assertIn(line, text)

    def test_many_programs_at_once(self):
        def one(i):
            r = requests.get(self.base + "/cgi-bin/show.sh?n%d" % i, headers={"Host": HOST}, timeout=120 * SCALE)
            return r.status_code, r.text
        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            results = list(pool.map(one, range(200)))
        for i, (status, text) in enumerate(results):
            self.assertEqual(status, 200)
            self.assertTrue(text.startswith("ARG=n%d\n" % i), text)


# The CGI/1.1 variables whose values both servers must agree on; the others are the server's own.
COMMON = ("GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH", "CONTENT_TYPE",
          "PATH_INFO", "SCRIPT_NAME", "REMOTE_ADDR", "SERVER_NAME", "REQUEST_URI", "SERVER_ADDR")


def same(name, env):
    """A variable's value as both servers may give it: CGI/1.1 lets an empty PATH_INFO be left out,
    and the gateway says CONTENT_LENGTH=0 for a request without a body where lighttpd says nothing."""
    value = env.get(name)
    if name == "CONTENT_LENGTH" and value is None:
        return "0"
    return value or ""


@unittest.skipUnless(shutil.which("lighttpd"), "lighttpd is not installed (scripts/setup.sh installs it)")
class AgainstLighttpd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zaruvevu-cgi-oracle")
        cls.stack = harness.Stack(cls.tmp.name, ZARUVEVU, WRITE_MG, CORESRV, FIXTURE, scale=SCALE)
        cls.port, cls.tls_port = cls.stack.start_web((), "[Config]\nSET_NumWorkerThreads = 8\n", tls=True)
        write_scripts(cls.stack.home)
        cls.lport = harness.free_port((cls.port, cls.tls_port))
        cls.ltls_port = harness.free_port((cls.port, cls.tls_port, cls.lport))
        # lighttpd's certificate: a key of the kind the gateway's certificate has, so that both
        # agree on a cipher.
        pem = ssl.get_server_certificate(("127.0.0.1", cls.tls_port))
        kind = subprocess.run(["openssl", "x509", "-noout", "-text"], input=pem.encode(), capture_output=True,
                              check=True).stdout.decode()
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"] if "id-ecPublicKey" in kind else \
            ["-newkey", "rsa:2048"]
        cert = os.path.join(cls.tmp.name, "lighttpd.pem")
        subprocess.run(["openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-keyout", cert + ".key", "-out", cert + ".crt"] + key, capture_output=True, check=True)
        with open(cert, "wb") as f:
            for part in (".crt", ".key"):
                with open(cert + part, "rb") as g:
                    f.write(g.read())
        conf = os.path.join(cls.tmp.name, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\nserver.port = %d\nserver.bind = "127.0.0.1"\n'
                    'server.modules = ("mod_openssl", "mod_cgi")\ncgi.assign = (".sh" => "", ".py" => "")\n'
                    'server.errorlog = "%s"\nserver.max-request-size = 65536\n'
                    '$SERVER["socket"] == "127.0.0.1:%d" {\n  ssl.engine = "enable"\n  ssl.pemfile = "%s"\n}\n'
                    % (cls.stack.home, cls.lport, os.path.join(cls.tmp.name, "lighttpd.err"), cls.ltls_port, cert))
        err = os.path.join(cls.tmp.name, "lighttpd.out")
        with open(err, "wb") as out:
            cls.lighttpd = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdout=out, stderr=subprocess.STDOUT)

        def up():
            # A lighttpd that could not start (a module missing, say) ends at once: say why.
            if cls.lighttpd.poll() is not None:
                with open(err, errors="replace") as f:
                    raise AssertionError("lighttpd ended with %d: %s" % (cls.lighttpd.returncode, f.read()[-2000:]))
            return harness.listening(cls.lport) and harness.listening(cls.ltls_port)
        try:
            harness.wait_for(up, 30, "lighttpd", SCALE)
        except BaseException:
            # tearDownClass is not called after a failed set-up.
            if cls.lighttpd.poll() is None:
                cls.lighttpd.kill()
                cls.lighttpd.wait()
            cls.stack.finish(cls.tmp)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lighttpd.terminate()
        cls.lighttpd.wait(30)
        cls.stack.finish(cls.tmp)

    def both(self, method, path, **kw):
        out = []
        for port in (self.port, self.lport):
            r = requests.request(method, "http://127.0.0.1:%d%s" % (port, path), headers={"Host": HOST, "X-Test": "t 1"},
                                 timeout=60 * SCALE, allow_redirects=False, **kw)
            out.append(r)
        return out

    def test_the_same_variables_and_arguments(self):
        for method, path, data in (("GET", "/cgi-bin/show.py?a+b%20c+%3B", None),
                                   ("GET", "/cgi-bin/show.py/x/y?k=v&w", None),
                                   ("POST", "/cgi-bin/show.py?z", "f=1&g=2")):
            ours, theirs = self.both(method, path, data=data)
            self.assertEqual((ours.status_code, theirs.status_code), (200, 200), path)
            a, b = ours.json(), theirs.json()
            if method == "POST" or "=" in path.partition("?")[2] or "?" not in path:
                self.assertEqual(a["argv"], b["argv"], path)
            else:
                # A query of words: the gateway passes them as arguments (CGI/1.1's search
                # command line), lighttpd passes none.
                self.assertEqual((a["argv"], b["argv"]), (["a", "b c", ";"], []), path)
            self.assertEqual(a["stdin"], b["stdin"], path)
            for name in COMMON:
                self.assertEqual(same(name, a["env"]), same(name, b["env"]), "%s %s" % (path, name))
            # The request headers, one variable each.
            ha = {k: v for k, v in a["env"].items() if k.startswith("HTTP_") and k != "HTTP_PORT"}
            # lighttpd also repeats the body's length as HTTP_CONTENT_LENGTH; CGI/1.1 has
            # CONTENT_LENGTH for it, compared above.
            hb = {k: v for k, v in b["env"].items() if k.startswith("HTTP_") and k != "HTTP_CONTENT_LENGTH"}
            self.assertEqual(ha, hb, path)

    def test_the_same_tls_variables(self):
        # The same client and the same query to both over TLS: the session's variables of the
        # names both servers set agree, where they are no server's own (its certificate, its
        # random session id).
        envs = []
        for port in (self.tls_port, self.ltls_port):
            r = subprocess.run(["curl", "-sS", "-k", "--http1.1", "--max-time", str(60 * SCALE), "-H", "Host: " + HOST,
                                "https://127.0.0.1:%d/cgi-bin/show.py?t=1" % port], capture_output=True,
                               timeout=120 * SCALE)
            self.assertEqual(r.returncode, 0, r.stderr)
            envs.append(json.loads(r.stdout)["env"])
        ours, theirs = envs
        tls = lambda env: {k for k in env if k.startswith("SSL_") or k.startswith("HTTPS")}
        shared = tls(ours) & tls(theirs)
        for name in ("HTTPS", "SSL_PROTOCOL", "SSL_CIPHER", "SSL_CIPHER_USEKEYSIZE", "SSL_CIPHER_ALGKEYSIZE"):
            self.assertIn(name, shared)
        own = ("SSL_SESSION_ID", "SSL_SERVER_CERT", "SSL_SERVER_M_SERIAL", "SSL_SERVER_V_START", "SSL_SERVER_V_END",
               "HTTPS_PORT")
        for name in sorted(shared):
            if name in own or name.startswith("SSL_SERVER_S_") or name.startswith("SSL_SERVER_I_"):
                continue
            self.assertEqual(ours[name], theirs[name], name)
        for name in COMMON:
            self.assertEqual(same(name, ours), same(name, theirs), name)
        print("TLS variables: both %s; only the gateway %s; only lighttpd %s" % (
            sorted(shared), sorted(tls(ours) - shared), sorted(tls(theirs) - shared)), file=sys.stderr)

    def test_the_same_statuses_and_headers(self):
        for path in ("/cgi-bin/status.sh", "/cgi-bin/away.sh", "/cgi-bin/show.sh?s=1"):
            ours, theirs = self.both("GET", path)
            self.assertEqual(ours.status_code, theirs.status_code, path)
            for name in ("Content-Type", "Location", "X-Mine", "Set-Cookie"):
                self.assertEqual(ours.headers.get(name), theirs.headers.get(name), "%s %s" % (path, name))
            self.assertEqual(ours.content, theirs.content, path)


if __name__ == "__main__":
    unittest.main()
