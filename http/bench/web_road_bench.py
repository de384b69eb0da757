#!/usr/bin/env python3
"""The web road as the README runs it (bash scripts/run.sh: coresrv with the demo seed and the
gateway with its HTTP listener) against nginx: wrk fetches the seed site's small public file, its
5 MB file, an icon of the program's icon set (from the gateway's object cache), the web
interface's login page and a 50-row page of demo's 1,000-message folder, and loads the inbox and
posts its search box in a loop (a wrk script: a validation key serves once, so each post carries
the key of an inbox page loaded before it, in the form's address and its hidden field, as a
browser's post of that form does; its requests/s count the page loads and the posts; nginx
answers the post with the same page) (signed
in through the login page as a browser is, the session's cookies sent with every request) over
kept-alive connections from the gateway and, in the same run, from nginx started here (its own
prefix and configuration in a temporary folder, not a service) serving the very same bytes as
static files. The files go over plain HTTP; the pages over TLS (the run command takes logins over
TLS only), nginx's certificate of the same key kind and size as the gateway's and both offering
TLS 1.2 and 1.3. Each case runs --rounds times (five by default), the gateway's and nginx's rounds taken in
turn so that both meet the same load of a busy machine; then the medians and the ratios
gateway/nginx.

Both servers get the same cores (--cores, taken from the end of the cores this process may use):
the gateway and coresrv together, and nginx with as many worker processes, are pinned to them with
taskset; wrk runs on the other cores. nginx writes an access-log line a request to a file, as the
gateway sends one a request to coresrv (the run command turns the gateway's access log on).

The README setup is started here through scripts/run.sh on a temporary folder and free ports
(programs of --build, built already), or, with --attach, the one already running on the README's
HTTP port (8080) is used as it is (not pinned).

Usage: web_road_bench.py [--build DIR] [--attach] [--seconds S] [--rounds N] [--cores N]
                         [--connections N] [--threads N]
"""
import argparse
import hashlib
import html
import http.cookiejar
import os
import re
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

p = argparse.ArgumentParser()
p.add_argument("--build", default=os.path.join(SOURCE, "build"))
p.add_argument("--attach", action="store_true", help="use the run command already running on the README's ports")
p.add_argument("--seconds", type=int, default=5, help="seconds of each wrk run")
p.add_argument("--rounds", type=int, default=5)
p.add_argument("--cores", type=int, default=2, help="cores of each server (the gateway with coresrv, nginx)")
p.add_argument("--connections", type=int, default=16, help="wrk's kept-alive connections")
p.add_argument("--threads", type=int, default=2, help="wrk's threads")
ARGS = p.parse_args()
BUILD = os.path.abspath(ARGS.build)

_CPUS = sorted(os.sched_getaffinity(0))
if ARGS.cores < 1 or ARGS.cores >= len(_CPUS):
    raise SystemExit("web_road_bench: --cores must leave wrk at least one of %d cores" % len(_CPUS))
SERVER_CPUS = _CPUS[-ARGS.cores:]
CLIENT_CPUS = _CPUS[:-ARGS.cores]

sys.path.insert(0, os.path.join(SOURCE, "scripts", "testlib"))
import gateway_harness as harness  # noqa: E402

# The README's HTTP and HTTPS ports, and their places after ZR_PORT_BASE (see scripts/run.sh).
README_HTTP_PORT, README_HTTPS_PORT = 8080, 8443
HTTPS_PLACE = 12
PASSWORD = "demo-pass"  # the seed's demo user
HTTP_PLACE = 11
# The seed site's small public file and its 5 MB file.
FILES = ("/readme.txt", "/big.bin")
# An icon of the program's icon set, from the object cache after its first request.
ICON = "/Icons/1"
# The web interface's pages: the login page, and entries 1 to 50 of the 1,000-message folder.
LOGIN = "/Login"
LISTING = "/Login/Web/Bench/?Lower=1-50"
LISTING_ROWS = 50
# A form post of the web interface: the search box of demo's inbox (it reads, it changes nothing),
# posted to its form's address with the inbox page's validation key.
INBOX = "/Login/Mailbox/"
SEARCH_QUERY = "q=Plain+text"
SEARCH_FORM_RE = re.compile(r'<form [^>]*id="search"[^>]* action="([^"]*)"[^>]*>\s*<input type="hidden" name="VKey" '
                            r'value="([^"]*)"')
BENCH_ROW = re.compile(rb"Bench message \d+ of thread \d+")


def die(text):
    raise SystemExit("web_road_bench: " + text)


def wait_for(pred, timeout, what):
    return harness.wait_for(pred, timeout, what, error=SystemExit)


class ReadmeSetup:
    """The run command on a folder of its own, pinned to the servers' cores (or, with --attach,
    the one already running)."""

    def __init__(self, folder):
        self.proc = None
        self.log = None
        if ARGS.attach:
            self.port, self.tls_port = README_HTTP_PORT, README_HTTPS_PORT
            if not harness.listening(self.port):
                die("nothing answers on the README's HTTP port %d (start bash scripts/run.sh)" % self.port)
            return
        for prog in ("app/zaruvevu", "app/zaruvevu-mg", "coresrv/coresrv"):
            if not os.access(os.path.join(BUILD, prog), os.X_OK):
                die("%s is not built (scripts/build.sh %s)" % (prog, BUILD))
        base = harness.free_port(headroom=15)
        self.port, self.tls_port = base + HTTP_PLACE, base + HTTPS_PLACE
        env = dict(os.environ, ZR_SKIP_SETUP="1", ZR_SKIP_BUILD="1", ZR_BUILD_DIR=BUILD, ZR_RUN_DIR=folder,
                   CORESRV_PORT=str(harness.free_port()), ZR_PORT_BASE=str(base))
        env.pop("NOTIFY_SOCKET", None)
        os.makedirs(folder, exist_ok=True)
        self.log = open(os.path.join(folder, "run.log"), "wb")
        self.proc = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "run.sh")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=lambda: os.sched_setaffinity(0, SERVER_CPUS))
        wait_for(lambda: harness.listening(self.port) or self.proc.poll() is not None, 120, "the HTTP listener")
        if self.proc.poll() is not None:
            die("the run command ended; see its output in %s" % self.log.name)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(120)
        if self.log:
            self.log.close()


class NginxWait:
    """What start_nginx waits with: nginx's port taking connections."""

    @staticmethod
    def wait_listening(port, what):
        wait_for(lambda: harness.listening(port), 60, what)


# The pages' TLS: the run's own authority signs the gateway's certificate and nginx's is
# self-signed; the bench checks the bytes, not the names.
INSECURE = ssl.create_default_context()
INSECURE.check_hostname = False
INSECURE.verify_mode = ssl.CERT_NONE


def url_of(port, path, tls=False):
    return "%s://127.0.0.1:%d%s" % ("https" if tls else "http", port, path)


def fetch(port, path, headers=None, opener=None, tls=False, data=None):
    request = urllib.request.Request(url_of(port, path, tls), headers=headers or {}, data=data)
    open_ = opener.open if opener else (lambda r, timeout: urllib.request.urlopen(r, timeout=timeout, context=INSECURE))
    with open_(request, timeout=120) as r:
        if r.status != 200:
            die("%s answered %d on port %d" % (path, r.status, port))
        return r.read()


def signed_in(port):
    """demo signed in through the login page as its script does it (the page's challenge answered
    with the digest of challenge and password, then the page's link onwards): the headers a
    browser of that session sends, the session's cookies among them."""
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar),
                                         urllib.request.HTTPSHandler(context=INSECURE))
    headers = {"Accept": "text/html", "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) web_road_bench"}
    page = fetch(port, LOGIN, headers, opener, tls=True).decode("utf-8", "replace")
    challenge = re.search(r'name="challenge" id="challenge" value="([^"]+)"', page)
    if not challenge:
        die("the login page shows no challenge:\n" + page[:800])
    form = urllib.parse.urlencode({"logon": "1", "userid": "demo", "challenge": challenge.group(1), "digest":
                                   hashlib.md5((challenge.group(1) + PASSWORD).encode()).hexdigest()}).encode()
    request = urllib.request.Request(url_of(port, LOGIN, True), data=form, headers=headers)
    with opener.open(request, timeout=120) as r:
        answer = r.read().decode("utf-8", "replace")
    link = re.search(r'<a [^>]*id="continue" href="([^"]+)"|<a [^>]*href="([^"]+)"[^>]* id="continue"', answer)
    if not link:
        die("the login was not taken:\n" + answer[:800])
    onward = urllib.parse.urlparse(html.unescape(link.group(1) or link.group(2)))
    fetch(port, onward.path + ("?" + onward.query if onward.query else ""), headers, opener, tls=True)
    cookies = "; ".join("%s=%s" % (c.name, c.value) for c in jar)
    if cookies:
        headers["Cookie"] = cookies
    return headers


def search_form(page):
    """The search form of an inbox page: the address it posts to (as the page writes it, relative
    to the page) and the page's validation key in its hidden field."""
    m = SEARCH_FORM_RE.search(page.decode("utf-8", "replace"))
    if not m:
        die("the inbox page has no search form with a validation key:\n%s" % page[:800])
    return html.unescape(m.group(1)), m.group(2)


def search_post(port, headers):
    """The search box posted as a browser posts it: the inbox page loaded, then its form sent to
    the form's address with the page's key (in the address and the hidden field). The answer's
    bytes."""
    action, key = search_form(fetch(port, INBOX, headers, tls=True))
    form = urllib.parse.urlencode({"VKey": key}) + "&" + SEARCH_QUERY
    posted = dict(headers, **{"Content-Type": "application/x-www-form-urlencoded"})
    return fetch(port, urllib.parse.urljoin(INBOX, action), posted, tls=True, data=form.encode())


# wrk's script of the search row: every connection of a thread loads the inbox page, takes the
# search form's address and key from it, and posts the form with that key next; a key serves once
# (the thread's connections share the keys taken, each one used by one post). post_to is where
# the form's address is read from: the inbox page's path at the gateway, the search page's file at
# nginx (whose inbox page carries the key of the page it copies, which it never checks).
SEARCH_LUA = r"""
local page, post_to, query = "%(page)s", "%(post_to)s", "%(query)s"
local keys = {}
pages, posts, found = 0, 0, 0

local function heads(extra)
   local h = {}
   for name, value in pairs(wrk.headers) do h[name] = value end
   for name, value in pairs(extra or {}) do h[name] = value end
   return h
end

request = function()
   local form = table.remove(keys)
   if not form then
      pages = pages + 1
      return wrk.format("GET", page, heads())
   end
   posts = posts + 1
   local action, key = form[1], form[2]
   local target = action:sub(1, 1) == "?" and post_to .. action or action
   return wrk.format("POST", target, heads({["Content-Type"] = "application/x-www-form-urlencoded"}),
                     "VKey=" .. key .. "&" .. query)
end

response = function(status, headers, body)
   local action, key = body:match('<form [^>]-id="search"[^>]- action="([^"]*)"[^>]->%%s*<input type="hidden" name="VKey" value="([^"]*)"')
   if action then
      table.insert(keys, {(action:gsub("&amp;", "&")), key})
   elseif body:find('class="hits"', 1, true) then
      found = found + 1
   end
end

-- The counts of every thread, for the bench to check that the posts were made and answered.
local threads = {}
setup = function(thread) table.insert(threads, thread) end
done = function(summary, latency, requests)
   local p, q, f = 0, 0, 0
   for _, t in ipairs(threads) do p, q, f = p + t:get("pages"), q + t:get("posts"), f + t:get("found") end
   io.write(string.format("search row: %%d pages, %%d posts, %%d answered with hits\n", p, q, f))
end
"""


def search_script(folder, name, page, post_to):
    """The search row's wrk script (SEARCH_LUA) for one server."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(SEARCH_LUA % {"page": page, "post_to": post_to, "query": SEARCH_QUERY})
    return path


def wrk(url, headers=None, script=None):
    """Requests/s of one wrk run on url (with script: its requests), on the clients' cores; a run
    with failed requests or socket errors stops the bench (its figures would not be those of
    served files)."""
    cmd = ["taskset", "-c", ",".join(map(str, CLIENT_CPUS)), "wrk", "-t%d" % ARGS.threads,
           "-c%d" % ARGS.connections, "-d%ds" % ARGS.seconds, "--timeout", "30s"]
    if script:
        cmd += ["-s", script]
    for name, value in (headers or {}).items():
        cmd += ["-H", "%s: %s" % (name, value)]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    if re.search(r"Non-2xx or 3xx responses: \d+", out) or "Socket errors" in out:
        die("wrk on %s saw failures:\n%s" % (url, out))
    counts = re.search(r"search row: (\d+) pages, (\d+) posts, (\d+) answered with hits", out)
    if script and not counts:
        die("wrk's script on %s told no counts:\n%s" % (url, out))
    if script and (int(counts.group(2)) == 0 or int(counts.group(3)) < int(counts.group(2)) - ARGS.connections):
        # Posts still on the way when the run ends have no answer; every other one found hits.
        die("wrk's search row on %s posted too little or found nothing:\n%s" % (url, out))
    if counts:
        print("    %s: %s" % (url, counts.group(0)), flush=True)
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main():
    if not os.path.exists("/usr/sbin/nginx") and not any(
            os.access(os.path.join(d, "nginx"), os.X_OK) for d in os.environ.get("PATH", "").split(":")):
        die("nginx is not installed (scripts/setup.sh)")
    sys.argv[1:] = [os.path.join(BUILD, "app", "zaruvevu"), os.path.join(BUILD, "app", "zaruvevu-mg"),
                    os.path.join(BUILD, "coresrv", "coresrv"), os.path.join(SOURCE, "coresrv", "fixtures", "demo.txt")]
    sys.path.insert(0, HERE)
    from http_bench import start_nginx  # noqa: E402 (reads the programs off the command line)

    with tempfile.TemporaryDirectory(prefix="zaruvevu-web-road-bench") as tmp:
        os.chmod(tmp, 0o755)
        setup = nginx = None
        try:
            setup = ReadmeSetup(os.path.join(tmp, "run"))
            bodies = {path: fetch(setup.port, path) for path in FILES}
            bodies[ICON] = fetch(setup.port, ICON, {"Accept": "image/png"})
            if not bodies[ICON].startswith(b"\x89PNG"):
                die("the icon %s is no PNG" % ICON)
            if len(bodies["/big.bin"]) != 5 << 20:
                die("the 5 MB file came back with %d bytes" % len(bodies["/big.bin"]))
            # The web interface's pages, as the gateway sends them to a browser; nginx serves the
            # same bytes under names of its own.
            browser = signed_in(setup.tls_port)
            pages = {"/login.html": (LOGIN, {k: v for k, v in browser.items() if k != "Cookie"}),
                     "/listing.html": (LISTING, browser)}
            for name, (path, headers) in pages.items():
                bodies[name] = fetch(setup.tls_port, path, headers, tls=True)
            # The inbox page and the search's answer, which nginx sends back to the same post.
            bodies["/inbox.html"] = fetch(setup.tls_port, INBOX, browser, tls=True)
            search_form(bodies["/inbox.html"])
            bodies["/search.html"] = search_post(setup.tls_port, browser)
            if b'class="hits"' not in bodies["/search.html"]:
                die("the search post found nothing:\n%s" % bodies["/search.html"][:800])
            rows = len(set(BENCH_ROW.findall(bodies["/listing.html"])))
            if rows != LISTING_ROWS:
                die("the listing shows %d rows, not %d:\n%s" % (rows, LISTING_ROWS, bodies["/listing.html"][:800]))
            # nginx writes an access log as the gateway does (the run command turns its log on).
            tls = harness.peer_certificate(tmp, setup.tls_port)
            # nginx answers a post to a static file with the file (its 405 turned into the page).
            nginx, nport = start_nginx(tmp, bodies, (setup.port, setup.tls_port), NginxWait,
                                       directives="error_page 405 =200 $uri;",
                                       workers=ARGS.cores, cpus=SERVER_CPUS, access_log=True, tls=tls)
            NginxWait.wait_listening(nginx.tls_port, "nginx over TLS")
            for path, body in bodies.items():
                tls_ = path in pages or path in ("/inbox.html", "/search.html")
                data = SEARCH_QUERY.encode() if path == "/search.html" else None
                served = fetch(nginx.tls_port if tls_ else nport, path, tls=tls_, data=data)
                if hashlib.sha256(served).digest() != hashlib.sha256(body).digest():
                    die("nginx does not serve the gateway's bytes of %s" % path)
            print("kept-alive GET, wrk %d threads, %d connections, %d s a round on cores %s; the gateway with "
                  "coresrv%s and nginx (%d workers) on cores %s" %
                  (ARGS.threads, ARGS.connections, ARGS.seconds, ",".join(map(str, CLIENT_CPUS)),
                   " (attached, not pinned)" if ARGS.attach else "", ARGS.cores, ",".join(map(str, SERVER_CPUS))),
                  flush=True)
            scripts = (search_script(tmp, "search-gateway.lua", INBOX, INBOX),
                       search_script(tmp, "search-nginx.lua", "/inbox.html", "/search.html"))
            cases = [(path, path, path, None, False, None) for path in FILES]
            cases += [("cached icon", ICON, ICON, {"Accept": "image/png"}, False, None),
                      ("login page", LOGIN, "/login.html", pages["/login.html"][1], True, None),
                      ("50-row listing", LISTING, "/listing.html", browser, True, None),
                      ("inbox + search post", INBOX, "/search.html", browser, True, scripts)]
            rows = []
            for title, path, static, headers, tls_, script in cases:
                size = len(bodies[static])
                urls = (url_of(setup.tls_port if tls_ else setup.port, path, tls_),
                        url_of(nginx.tls_port if tls_ else nport, static, tls_))
                ours_script, their_script = script or (None, None)
                # A warm-up run each: the gateway's object cache holds the file afterwards.
                wrk(urls[0], headers, ours_script)
                wrk(urls[1], headers, their_script)
                ours, theirs = [], []
                for _ in range(ARGS.rounds):
                    ours.append(wrk(urls[0], headers, ours_script))
                    theirs.append(wrk(urls[1], headers, their_script))
                big = size >= 1 << 20
                unit = (lambda r: r * size / 1e6) if big else (lambda r: r)
                print("  %-20s gateway %s | nginx %s" % (title, " ".join("%.0f" % v for v in ours),
                                                         " ".join("%.0f" % v for v in theirs)), flush=True)
                rows.append(("%s (%d B), %s" % (title, size, "MB/s" if big else "requests/s"),
                             unit(statistics.median(ours)), unit(statistics.median(theirs))))
            print()
            print("%-36s %12s %12s %8s" % ("case (median of %d)" % ARGS.rounds, "gateway", "nginx", "ratio"))
            for case, g, n in rows:
                print("%-36s %12.1f %12.1f %8.2f" % (case, g, n, g / n))
        finally:
            if nginx is not None:
                nginx.terminate()
                nginx.wait()
            if setup is not None:
                setup.stop()


if __name__ == "__main__":
    main()
