#!/usr/bin/env python3
"""Stored files and converted pictures: a logged-in download of a large file over TLS (PUT through
WebDAV, sent from the core server on each request, never from the object cache) timed with curl
from the gateway and, in the same run, from nginx serving the very same bytes over TLS; and a 2000 x 2000 JPEG asked
for as a 200-pixel-wide PNG ("?Width=200" and a PNG name to save it back under, "SaveDest"; and as
the 200-pixel JPEG a browser is sent for "?Width=200" alone) from the gateway beside
ImageMagick's `convert -resize 200x` of the same file, both on the same cores. Prints MB/s of the
download and the median ms of the picture for both.

The download is of a 100 MiB file (the core server keeps files of up to 128 MiB).

Usage: picture_bench.py <zaruvevu> <zaruvevu-mg> <coresrv> <demo fixture> [runs]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_bench  # noqa: E402
from http_bench import harness, start_nginx, stop  # noqa: E402

RUNS = int(sys.argv[5]) if len(sys.argv) > 5 else 7
AUTH = "demo:demo-pass"
HOST = "demo.example"
SIZE = 100 << 20
# The kind of the picture: a 2000 x 2000 JPEG (the seed's "MIME Types" list names JPEG);
# PICTURE=png makes it a PNG.
KIND = os.environ.get("PICTURE", "jpeg")


def curl(url, *extra, out="/dev/null"):
    """One curl GET: seconds from start to the last byte and the status."""
    r = subprocess.run(["curl", "-sS", "-k", "-o", out, "-w", "%{time_total} %{http_code}", "-H", "Host: " + HOST,
                        *extra, url], capture_output=True, text=True, check=True)
    t, code = r.stdout.split()
    return float(t), int(code)


def median_seconds(fn):
    fn()
    return statistics.median(fn() for _ in range(RUNS))


def main():
    with tempfile.TemporaryDirectory(prefix="zaruvevu-picture-bench") as tmp:
        stack = harness.Stack(tmp, http_bench.ZARUVEVU, http_bench.WRITE_MG, http_bench.CORESRV, http_bench.FIXTURE,
                              error=SystemExit)
        nginx = None
        try:
            port, tls_port = stack.start_web(tls=True)
            base = "https://127.0.0.1:%d" % tls_port
            big = os.path.join(tmp, "big.bin")
            with open(big, "wb") as f:
                f.write(os.urandom(SIZE))
            jpeg = os.path.join(tmp, "picture." + ("jpg" if KIND == "jpeg" else "png"))
            subprocess.run(["convert", "-size", "2000x2000", "plasma:fractal", "-quality", "90", jpeg], check=True)
            for name, path in (("bench-big.bin", big), ("bench-picture." + ("jpg" if KIND == "jpeg" else "png"), jpeg)):
                subprocess.run(["curl", "-sS", "-k", "-f", "-u", AUTH, "-H", "Host: " + HOST, "-H", "Expect:", "-T", path,
                                "%s/Login/DAV/%s" % (base, name)], check=True, capture_output=True)
            # A JPEG stays a JPEG for a browser: the PNG is asked for by saving it back under a
            # PNG name (its upload to the core server is part of the time).
            picture_url = base + "/Login/DAV/bench-picture.%s?Width=200" % ("jpg" if KIND == "jpeg" else "png")
            if KIND == "jpeg":
                same_kind_url = picture_url
                picture_url += "&SaveDest=bench-thumb.png"
            picture_args = ("-u", AUTH, "-H", "Accept: image/png,*/*")
            shown = os.path.join(tmp, "shown.png")
            def converted():
                code = curl(picture_url, *picture_args, out=shown)[1]
                head = open(shown, "rb").read(8)
                return code == 200 and head == b"\x89PNG\r\n\x1a\n"

            stack.wait_for(converted, 20, "the converted picture")
            size = subprocess.run(["identify", "-format", "%m %w %h", shown], capture_output=True, text=True).stdout
            with open(big, "rb") as f:
                data = f.read()
            # nginx over TLS with a certificate of its own, as the gateway's logged-in answers come.
            key, crt = os.path.join(tmp, "n.key"), os.path.join(tmp, "n.crt")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                            "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            for f in (key, crt):
                os.chmod(f, 0o644)
            nginx, _ = start_nginx(tmp, {"/big.bin": data}, (port, tls_port), stack, tls=(crt, key))
            print("download of %d MiB over TLS, median of %d curl runs" % (SIZE >> 20, RUNS))
            got = os.path.join(tmp, "got.bin")
            g = median_seconds(lambda: curl(base + "/Login/DAV/bench-big.bin", "-u", AUTH, out=got)[0])
            assert open(got, "rb").read() == data, "the download differs"
            n = median_seconds(lambda: curl("https://127.0.0.1:%d/big.bin" % nginx.tls_port)[0])
            print("%-10s %10.1f MB/s" % ("gateway", SIZE / g / 1e6))
            print("%-10s %10.1f MB/s" % ("nginx", SIZE / n / 1e6))
            print("2000 x 2000 %s to a 200-pixel PNG (gateway answer: %s), median of %d" % (KIND.upper(), size.strip(), RUNS))
            gp = median_seconds(lambda: curl(picture_url, *picture_args)[0])
            out = os.path.join(tmp, "convert.png")

            def convert():
                start = time.monotonic()
                subprocess.run(["convert", jpeg, "-resize", "200x", out], check=True)
                return time.monotonic() - start

            cp = median_seconds(convert)
            print("%-22s %8.1f ms" % ("gateway ?Width=200" + ("&SaveDest" if KIND == "jpeg" else ""), gp * 1000))
            if KIND == "jpeg":
                jp = median_seconds(lambda: curl(same_kind_url, *picture_args)[0])
                print("%-22s %8.1f ms (a 200-pixel JPEG)" % ("gateway ?Width=200", jp * 1000))
            print("%-22s %8.1f ms" % ("convert -resize 200x", cp * 1000))
        finally:
            stop(nginx, stack)


if __name__ == "__main__":
    main()
