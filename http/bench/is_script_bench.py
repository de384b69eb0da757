#!/usr/bin/env python3
"""IS Script: expressions evaluated per second, and variable substitutions of a 4 KB page text
per second.

Runs the benchmark program (bench_http_script_is_script_bench of the build tree) and prints, per
expression, the evaluations per second (each one tokenizes, parses, evaluates and frees its tree),
then the SubstituteVars calls per second on the 4 KB text (median of the repetitions).

Usage: is_script_bench.py <bench_http_script_is_script_bench> [repetitions]
"""
import json
import subprocess
import sys


def main():
    program = sys.argv[1]
    reps = sys.argv[2] if len(sys.argv) > 2 else "5"
    out = subprocess.run([program, "--benchmark_format=json", "--benchmark_repetitions=" + reps,
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    rows = {}
    labels = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        rows[b["run_name"]] = b["items_per_second"]
        labels[b["run_name"]] = b.get("label", "")
    print("%-50s %14s" % ("expression", "evals/s"))
    for name in sorted(n for n in rows if n.startswith("BM_Eval/")):
        print("%-50s %14.0f" % (labels[name] or name, rows[name]))
    print("\n%-50s %14.0f" % ("SubstituteVars on 4 KB (calls/s)", rows["BM_Substitute4K"]))


main()
