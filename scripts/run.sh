#!/usr/bin/env bash
# Sets up, builds and runs the gateway on its embedded defaults.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build"
exec "$here/build/app/zaruvevu" "$@"
