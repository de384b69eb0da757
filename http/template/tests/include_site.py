"""The documents of the include test and bench: a few files and parsed documents in the demo
site's folder of the core server (added to a copy of the seed), the same files in a folder of
apache2's, a page that includes them, and apache2 with mod_include over that folder."""
import os
import subprocess
import time
import urllib.error
import urllib.request

# The documents both servers include, by path below the site's root (no line ends: the seed's
# texts turn "\n" into CR LF, a folder of files keeps them as written).
DOCUMENTS = {
    "inc/head.html": "<h1>Head</h1>",
    "inc/part.txt": "part text",
    "inc/level1.shtml": 'L1[<!--#include virtual="/inc/level2.shtml"-->]',
    "inc/level2.shtml": 'L2[<!--#include file="leaf.txt"-->]',
    "inc/leaf.txt": "leaf",
    "inc/self.shtml": 'S[<!--#include virtual="/inc/self.shtml"-->]',
    "inc/ping.shtml": 'P[<!--#include virtual="/inc/pong.shtml"-->]',
    "inc/pong.shtml": 'Q[<!--#include file="ping.shtml"-->]',
    "inc/listing/alpha.txt": "a",
    "inc/listing/beta.txt": "b",
}
# A page of includes, each between bars: plain documents by virtual and file, parsed ones nested
# two deep.
COMPARED = ('<p>|<!--#include virtual="/inc/head.html"-->|<!--#include file="inc/part.txt"-->|'
            '<!--#include virtual="/inc/level1.shtml"-->|<!--#include virtual="inc/part.txt"-->|'
            '<!--#include file="inc/level1.shtml"-->|</p>')
# What both make of it.
COMPARED_OUT = "<p>|<h1>Head</h1>|part text|L1[L2[leaf]]|part text|L1[L2[leaf]]|</p>"


def seed_with_documents(fixture, folder):
    """The seed, with the documents in the demo site's folder (132) and ".shtml" a parsed type;
    the path of the copy in folder."""
    with open(fixture, encoding="utf-8") as f:
        text = f.read()
    mime = "data 120 6 text text/html TEXT MOSS .html 0 compressible=1\\n"
    if mime not in text:
        raise AssertionError("the seed's MIME Types document is not the one the include documents extend")
    text = text.replace(mime, mime + "text/x-server-parsed-html TEXT MOSS .shtml 0\\n")
    lines = ["", "# The include documents."]
    ids = {"": 132}
    next_id = 61000
    for path in sorted(DOCUMENTS):
        parts = path.split("/")
        for depth in range(1, len(parts)):
            folder_path = "/".join(parts[:depth])
            if folder_path not in ids:
                ids[folder_path] = next_id
                lines.append("object %d %d FOLDER %s" % (next_id, ids["/".join(parts[:depth - 1])], parts[depth - 1]))
                next_id += 1
        lines.append("object %d %d FILE %s" % (next_id, ids["/".join(parts[:-1])], parts[-1]))
        lines.append("data %d 12 text %s" % (next_id, DOCUMENTS[path]))
        next_id += 1
    path = os.path.join(folder, "seed.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text + "\n".join(lines) + "\n")
    return path


def write_apache2_docs(docs, pages):
    """The documents, and pages ({file name: text}) as parsed documents, in the folder docs."""
    for name, text in list(DOCUMENTS.items()) + list(pages.items()):
        path = os.path.join(docs, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def start_apache2(folder, docs, port, threads=0, timeout=20.0):
    """apache2 with mod_include over docs on 127.0.0.1:port, its configuration and logs in folder:
    one process (threads 0, for a test) or the event server with that many threads (a bench). The
    process once it answers; None when apache2 is not installed. Stop it with terminate()."""
    path = "/usr/sbin/apache2"
    if not os.path.exists(path):
        return None
    modules = "/usr/lib/apache2/modules/"
    mpm = "event" if threads else "prefork"
    tuning = ("StartServers 1\nServerLimit 1\nThreadsPerChild %d\nMaxRequestWorkers %d\n"
              "MaxConnectionsPerChild 0\nKeepAliveTimeout 5\nMaxKeepAliveRequests 0\n" % (threads, threads)
              if threads else "")
    conf = os.path.join(folder, "apache2.conf")
    with open(conf, "w") as f:
        f.write('ServerRoot "%s"\nServerName localhost\nListen 127.0.0.1:%d\nPidFile %s/apache2.pid\n'
                'ErrorLog %s/apache2.log\nTypesConfig /dev/null\n'
                'LoadModule mpm_%s_module %smod_mpm_%s.so\n'
                'LoadModule authz_core_module %smod_authz_core.so\n'
                'LoadModule mime_module %smod_mime.so\n'
                'LoadModule include_module %smod_include.so\n%s'
                'DocumentRoot "%s"\n<Directory "%s">\n  Options +Includes\n  Require all granted\n'
                '  AddType text/html .shtml\n  AddOutputFilter INCLUDES .shtml\n</Directory>\n'
                % (folder, port, folder, folder, mpm, modules, mpm, modules, modules, modules, tuning, docs, docs))
    server = subprocess.Popen([path, "-X", "-f", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/inc/leaf.txt" % port, timeout=5):
                return server
        except (urllib.error.URLError, ConnectionError):
            if server.poll() is not None or time.monotonic() > deadline:
                server.kill()
                server.wait()
                raise AssertionError("apache2 did not start (see %s)" % folder)
            time.sleep(0.05)
