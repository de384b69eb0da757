#!/usr/bin/env bash
# Sets up, builds and runs every test: once on the program's own allocator, then once more on the
# system allocator under AddressSanitizer and UndefinedBehaviorSanitizer.
# The sanitized tree compiles beside the plain build and then the plain tests, at the lowest
# priority: it takes only what they leave idle (both trees' configure steps, the plain build's
# links and its last files, the plain tests' waits on the programs they drive). Its tests start as
# soon as it is built, beside whatever plain tests are left, so that the cores the long plain tests
# leave idle at their end are used; their output follows the plain run's.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
# Both test trees are lean unity builds (see ZR_CI_TREE in CMakeLists.txt).
mkdir -p "$here/build"
asan_log="$here/build/asan-build.log"
asan_tests_log="$here/build/asan-tests.log"
rm -f "$asan_tests_log"
(
  ZR_SKIP_SETUP=1 nice -n 19 bash "$here/scripts/test-asan.sh" --build-only >"$asan_log" 2>&1 || exit 90
  ZR_SKIP_SETUP=1 bash "$here/scripts/test-asan.sh" --tests-only >"$asan_tests_log" 2>&1
) &
asan=$!
plain=0
if bash "$here/scripts/build.sh" "$here/build" -DZR_CI_TREE=ON -DZR_UNITY=ON; then
  bash "$here/scripts/seed-test-costs.sh" "$here/build"
  # Twice as many tests as cores, as in scripts/test-asan.sh, within the cores' test slots.
  (cd "$here/build" && ctest --output-on-failure -j "${ZR_TEST_JOBS:-$((2 * $(nproc)))}" --timeout 600) || plain=$?
else
  plain=$?
  # Nothing to test: the sanitized build beside it is stopped rather than waited for.
  stop_tree() { local c; for c in $(pgrep -P "$1"); do stop_tree "$c"; done; kill "$1" 2>/dev/null || true; }
  stop_tree "$asan"
  echo "test.sh: the plain tree did not build" >&2
  exit "$plain"
fi
sanitized=0
wait "$asan" || sanitized=$?
if [ "$sanitized" -eq 90 ]; then
  tail -n 60 "$asan_log"
  echo "test.sh: the sanitized tree did not build (whole log in $asan_log)" >&2
  exit 90
fi
echo "test.sh: the sanitized tree's tests (log in $asan_tests_log):"
cat "$asan_tests_log"
[ "$plain" -eq 0 ] || exit "$plain"
exit "$sanitized"
