#!/usr/bin/env bash
# Builds a second tree with AddressSanitizer and UndefinedBehaviorSanitizer (the system allocator
# stands in for the NH heap, so the sanitizers see every block) and runs every test in it.
# scripts/test.sh runs it beside the plain tests; ZR_SKIP_SETUP=1 skips the package check,
# --build-only stops after the build and --tests-only runs the tests of a tree already built.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
[ "${ZR_SKIP_SETUP:-0}" = 1 ] || bash "$here/scripts/setup.sh"
# A lean unity tree (ZR_CI_TREE): no benchmarks, line tables only, -O1. Clang builds it: it compiles
# the instrumented code in about a third of GCC's time (GCC builds the plain tree's code under
# test, so both compilers see every change), and its sanitizers are the reference ones. ZR_ASAN_CC=gcc keeps GCC.
compiler=()
if [ "${ZR_ASAN_CC:-clang}" = clang ] && command -v clang++ >/dev/null 2>&1; then
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
if [ "${1:-}" != --tests-only ]; then
  bash "$here/scripts/build.sh" "$here/build-asan" -DZR_SANITIZE=address,undefined -DZR_CI_TREE=ON -DZR_UNITY=ON \
    "${compiler[@]}"
fi
[ "${1:-}" = --build-only ] && exit 0
cd "$here/build-asan"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
bash "$here/scripts/seed-test-costs.sh" "$here/build-asan"
# Twice as many tests as cores: most of a test's time is spent waiting on the programs it drives
# (time limits, round trips, child processes starting), so one test a core leaves the cores idle.
# Each test waits for one of the two slots a core has (scripts/testlib/test_slot.py), which every run
# on the machine shares: this half, the plain one beside it and other runs on the same cores stay
# within twice as many tests as cores together.
ctest --output-on-failure -j "${ZR_TEST_JOBS:-$((2 * $(nproc)))}" --timeout 900
