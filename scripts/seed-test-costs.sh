#!/usr/bin/env bash
# Gives a fresh test tree CTest's record of how long each test took (scripts/test-costs.txt, seconds
# on a busy machine), so that its first run starts the long tests first, as later runs do from the
# tree's own record; without it a fresh tree starts them in the order they were declared, and the
# long script tests, declared last, finish alone at the end. A tree that has run keeps its own.
# The costs set in the CMake files take precedence over these. Usage: seed-test-costs.sh <tree>
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
record="$1/Testing/Temporary/CTestCostData.txt"
[ -e "$record" ] && exit 0
mkdir -p "$(dirname "$record")"
{ awk 'NF == 2 && $1 !~ /^#/ { print $1, 1, $2 }' "$here/scripts/test-costs.txt"; echo "---"; } >"$record"
