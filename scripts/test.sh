#!/usr/bin/env bash
# Sets up, builds and runs every test: once on the program's own allocator, then once more on the
# system allocator under AddressSanitizer and UndefinedBehaviorSanitizer.
# The sanitized tree compiles while the plain tests run (most of them wait on the programs they
# drive); its compiler runs at the lowest priority, so the tests keep the processor they need.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
# Both test trees are lean unity builds (see ZR_CI_TREE in CMakeLists.txt).
bash "$here/scripts/build.sh" "$here/build" -DZR_CI_TREE=ON -DZR_UNITY=ON
asan_log="$here/build/asan-build.log"
ZR_SKIP_SETUP=1 nice -n 19 bash "$here/scripts/test-asan.sh" --build-only >"$asan_log" 2>&1 &
asan_build=$!
plain=0
(cd "$here/build" && ctest --output-on-failure -j "$(nproc)" --timeout 600) || plain=$?
built=0
wait "$asan_build" || built=$?
if [ "$built" -ne 0 ]; then
  tail -n 60 "$asan_log"
  echo "test.sh: the sanitized tree did not build (whole log in $asan_log)" >&2
  exit "$built"
fi
[ "$plain" -eq 0 ] || exit "$plain"
ZR_SKIP_SETUP=1 bash "$here/scripts/test-asan.sh"
