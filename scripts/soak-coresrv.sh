#!/usr/bin/env bash
# Soak of the core-server stand-in, run by hand (not by CI): starts coresrv on a free loopback
# port with a scratch store, then 500 silent sockets, 50 clients sending garbage and 50 honest
# clients logging in and reading for 60 s; reports the honest clients served, coresrv's CPU with
# the idle sockets and its memory before and after. Usage: scripts/soak-coresrv.sh [build-dir] [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
seconds="${2:-60}"
cmake --build "$build" --target coresrv_prog coresrv_soak >/dev/null
scratch="$(mktemp -d /tmp/coresrv-soak-XXXXXX)"
"$build/coresrv/coresrv" --port 0 --data "$scratch/data" --fixture "$here/coresrv/fixtures/demo.txt" \
  --port-file "$scratch/port" 2>"$scratch/log" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
for _ in $(seq 100); do
  [ -s "$scratch/port" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$scratch/log" >&2; exit 1; }
  sleep 0.1
done
status=0
"$build/coresrv/coresrv_soak" --port "$(cat "$scratch/port")" --pid "$pid" --seconds "$seconds" || status=$?
echo "coresrv log: $(wc -l <"$scratch/log") lines; connection ends by reason:"
sed -n 's/^coresrv\[[0-9]*\]: connection ends: //p' "$scratch/log" | sed 's/[0-9][0-9]*/N/g' | sort | uniq -c | sort -rn |
  head -12 || true
exit "$status"
