#!/usr/bin/env bash
# Sets up, builds and runs every test: once on the program's own allocator, then once more on the
# system allocator under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
# The test trees are lean (see ZR_CI_TREE in CMakeLists.txt): line tables only, no benchmarks.
bash "$here/scripts/build.sh" "$here/build" -DZR_CI_TREE=ON
(cd "$here/build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
ZR_SKIP_SETUP=1 bash "$here/scripts/test-asan.sh"
