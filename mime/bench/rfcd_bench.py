#!/usr/bin/python3
"""The corpus of mime_rfcd_bench.cpp read with Python's email.parser (BytesParser, the compat32
policy, headers and body), as many rounds as take about a second: prints the messages per second
of the best of three runs."""
import sys
import time
from email.parser import BytesParser


def main():
    texts = [open(p, "rb").read() for p in sys.argv[1:]]
    parser = BytesParser()
    best = 0.0
    for _ in range(3):
        start = time.perf_counter()
        n = 0
        while time.perf_counter() - start < 1.0:
            for t in texts:
                msg = parser.parsebytes(t)
                msg.get("subject"), msg.get_all("to"), msg.get("date"), msg.get_payload()
                n += 1
        best = max(best, n / (time.perf_counter() - start))
    print("%.1f" % best)


if __name__ == "__main__":
    main()
