#!/usr/bin/env bash
# Sets up, builds and runs every test: once on the program's own allocator, then once more on the
# system allocator under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Most tests wait on the programs they drive, so the two trees share the machine:
# - by default the sanitized tree compiles at the lowest priority while the plain tests run, so
#   that they keep the processor they need, and its tests start as soon as it is built, beside
#   whatever plain tests are left;
# - with ZR_TEST_WIDE=1 both trees compile at once and then both test runs go side by side. On 8
#   cores that was no faster (the tests alone keep every core busy) and the doubled load made
#   timing-bound tests fail, so it is not the default.
# The sanitized run's output follows the plain run's.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
cores="$(nproc)"
wide="${ZR_TEST_WIDE:-0}"
asan_log="$here/build/asan-build.log"
asan_tests_log="$here/build/asan-tests.log"
mkdir -p "$here/build"
rm -f "$asan_tests_log"

# Both test trees are lean unity builds (see ZR_CI_TREE in CMakeLists.txt).
build_plain() { bash "$here/scripts/build.sh" "$here/build" -DZR_CI_TREE=ON -DZR_UNITY=ON; }
sanitized_tree() {
  ${1:-} bash "$here/scripts/test-asan.sh" --build-only >"$asan_log" 2>&1 || exit 90
  [ "${2:-}" = build-only ] && exit 0
  bash "$here/scripts/test-asan.sh" --tests-only >"$asan_tests_log" 2>&1
}
export ZR_SKIP_SETUP=1

if [ "$wide" = 1 ]; then
  (sanitized_tree "" build-only) &
  asan_build=$!
  build_plain
  built=0
  wait "$asan_build" || built=$?
  [ "$built" -eq 0 ] || built=90
  if [ "$built" -eq 0 ]; then
    (bash "$here/scripts/test-asan.sh" --tests-only >"$asan_tests_log" 2>&1) &
    asan=$!
  fi
else
  build_plain
  (sanitized_tree "nice -n 19") &
  asan=$!
fi

plain=0
(cd "$here/build" && ctest --output-on-failure -j "$cores" --timeout 600) || plain=$?
sanitized=0
if [ "$wide" = 1 ] && [ "$built" -ne 0 ]; then
  sanitized=90
else
  wait "$asan" || sanitized=$?
fi
if [ "$sanitized" -eq 90 ]; then
  tail -n 60 "$asan_log"
  echo "test.sh: the sanitized tree did not build (whole log in $asan_log)" >&2
  exit 90
fi
echo "test.sh: the sanitized tree's tests (log in $asan_tests_log):"
cat "$asan_tests_log"
[ "$plain" -eq 0 ] || exit "$plain"
exit "$sanitized"
