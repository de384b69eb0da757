#!/usr/bin/env bash
# Sets up, builds and runs the gateway on its embedded defaults, with the core-server stand-in
# (coresrv, seeded with the demo organisation) beside it on a loopback port.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build"

coresrv_port="${CORESRV_PORT:-5510}"
coresrv_data="$here/build/coresrv-data"
rm -f "$here/build/coresrv.port"
"$here/build/coresrv/coresrv" --address 127.0.0.1 --port "$coresrv_port" --data "$coresrv_data" \
  --fixture "$here/coresrv/fixtures/demo.txt" --port-file "$here/build/coresrv.port" &
coresrv_pid=$!
stop_coresrv() {
  kill "$coresrv_pid" 2>/dev/null || true
  wait "$coresrv_pid" 2>/dev/null || true
}
trap stop_coresrv EXIT
# Wait (at most 5 s) until coresrv listens, so the gateway finds it.
for _ in $(seq 50); do
  [ -s "$here/build/coresrv.port" ] && break
  kill -0 "$coresrv_pid" 2>/dev/null || break
  sleep 0.1
done

status=0
"$here/build/app/zaruvevu" "$@" || status=$?
exit "$status"
