#!/usr/bin/env python3
"""The rule engine against glibc's regexec and Python's re on the same patterns, and TRACE requests
through a session with 0, 100 and 1,000 header-match rules.

Runs the benchmark program (bench_http_rules_rule_regex_bench of the build tree), times Python's re on
the same table in this process, and prints nanoseconds per match with the ratios
engine/regexec and engine/re, then the requests with their cost per rule.

Usage: rule_regex_bench.py <bench_http_rules_rule_regex_bench> [repetitions]
"""
import json
import re
import subprocess
import sys
import timeit

# The same table as rule_regex_bench.cpp: name, Python pattern, flags, subject.
CASES = [
    ("literal", "gecko", re.I, "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"),
    ("anchored_prefix", r"^/old/(.*)$", 0, "/old/path/to/some/document.html"),
    ("class_run", r"[0-9]+\.[0-9]+", 0, "Version: release candidate build 12.5 final"),
    ("dot_star_miss", "a.*b.*c.*d", 0, "a" * 200 + "bbbbcccc"),
    ("header_yes", "yes", re.I, "Yes"),
]


def python_ns(pattern, flags, subject):
    rx = re.compile(pattern, flags)
    number = 2000
    best = min(timeit.repeat(lambda: rx.search(subject), number=number, repeat=5))
    return best / number * 1e9


def main():
    program = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "5"
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_repetitions=" + reps,
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"] if b["time_unit"] == "ns" else b["real_time"] * 1000
    print("%-16s %12s %12s %12s %10s %10s" % ("pattern", "engine ns", "regexec ns", "python ns", "/regexec", "/re"))
    for i, (name, pattern, flags, subject) in enumerate(CASES):
        e = medians["BM_Engine/%d" % i]
        g = medians["BM_Regexec/%d" % i]
        p = python_ns(pattern, flags, subject)
        print("%-16s %12.1f %12.1f %12.1f %10.2f %10.2f" % (name, e, g, p, e / g, e / p))
    base = medians["BM_TraceRequest/0"]
    print("\n%-16s %12s %12s" % ("rules", "request ns", "ns per rule"))
    for n in (0, 100, 1000):
        t = medians["BM_TraceRequest/%d" % n]
        print("%-16d %12.0f %12s" % (n, t, "-" if n == 0 else "%.1f" % ((t - base) / n)))


main()
