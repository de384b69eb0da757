#!/usr/bin/env bash
# Sets up, builds and runs every test: once on the program's own allocator, then once more on the
# system allocator under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build"
(cd "$here/build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
ZR_SKIP_SETUP=1 bash "$here/scripts/test-asan.sh"
