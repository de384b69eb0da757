#!/usr/bin/env bash
# Configures and builds one build tree. Usage: scripts/build.sh [build-dir] [extra cmake args...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-$here/build}"; shift || true
# Paths inside the tree hash the same in every clone, so ccache hits across checkouts.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
# The compilers' heaps on transparent huge pages: clang takes some 150,000 page faults a large
# source without them, each a costly trap on a virtual machine, and a fifth less processor time
# with them (GCC keeps its own pages and is unaffected).
export GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${ZR_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
# ZR_JOBS caps the parallel compiles (several trees built side by side on one machine).
cmake --build "$dir" -j "${ZR_JOBS:-$(nproc)}"
