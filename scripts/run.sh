#!/usr/bin/env bash
# Sets up, builds and runs the gateway on its embedded defaults, with the core-server stand-in
# (coresrv, seeded with the demo organisation) beside it on a loopback port.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" "$here/build"

coresrv_port="${CORESRV_PORT:-5510}"
coresrv_data="$here/build/coresrv-data"
port_file="$here/build/coresrv.port"
rm -f "$port_file"
# coresrv runs in a session of its own: Ctrl+C reaches the gateway alone, which stops first;
# the script's exit then stops coresrv.
setsid "$here/build/coresrv/coresrv" --address 127.0.0.1 --port "$coresrv_port" --data "$coresrv_data" \
  --fixture "$here/coresrv/fixtures/demo.txt" --port-file "$port_file" --control "$here/build/coresrv.ctl" &
coresrv_pid=$!
stop_coresrv() {
  kill "$coresrv_pid" 2>/dev/null || true
  wait "$coresrv_pid" 2>/dev/null || true
}
trap stop_coresrv EXIT
# Ctrl-C or a stop ends the script through its exit, which stops coresrv as well.
trap 'exit 130' INT
trap 'exit 143' TERM
# The gateway starts only once coresrv listens (at most 10 s).
for _ in $(seq 100); do
  [ -s "$port_file" ] && break
  if ! kill -0 "$coresrv_pid" 2>/dev/null; then
    status=0
    wait "$coresrv_pid" || status=$?
    echo "run.sh: coresrv did not start (exit status $status; its message is above); the gateway is not started" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$port_file" ]; then
  echo "run.sh: coresrv did not come up within 10 s; the gateway is not started" >&2
  exit 1
fi
echo "run.sh: coresrv listens on 127.0.0.1 port $(cat "$port_file")" >&2

# The gateway's folder: the connection file names coresrv's port (the program's own default is
# 510), the local settings are the defaults with the console on, so both logs show here also
# when the command runs without a terminal.
gateway_home="$here/build/gateway"
mkdir -p "$gateway_home"
"$here/build/app/zaruvevu-mg" "$gateway_home" 127.0.0.1 "$(cat "$port_file")" zaruvevu Gate-Way-1
[ -f "$gateway_home/zaruvevu.cf" ] || printf '[Config]\nConsole = 1\n' >"$gateway_home/zaruvevu.cf"
echo "run.sh: starting the gateway in $gateway_home (Ctrl+C stops it, then coresrv)" >&2

# The gateway runs as a job the script waits for, so that a stop sent to the script (not only
# Ctrl+C on the terminal) reaches it; it keeps the terminal as its input for the command ids.
exec 3<&0
ZARUVEVU_HOME="$gateway_home" "$here/build/app/zaruvevu" "$@" <&3 &
gateway_pid=$!
trap 'kill -TERM "$gateway_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  status=0
  wait "$gateway_pid" || status=$?
  kill -0 "$gateway_pid" 2>/dev/null || break
done
exit "$status"
