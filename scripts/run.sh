#!/usr/bin/env bash
# Sets up, builds and runs the gateway on its embedded defaults, with the core-server stand-in
# (coresrv, seeded with the demo organisation) beside it on a loopback port.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# ZR_BUILD_DIR: the tree whose programs run (build/); ZR_RUN_DIR: the folder of coresrv's data, its
# port file and control socket, the gateway's folder and its pid file (build/). ZR_SKIP_SETUP=1 and
# ZR_SKIP_BUILD=1 leave out the package check and the build (the end-to-end test runs a tree
# built already). The listeners bind the loopback address only, since the demo passwords are
# published; ZR_BIND_ALL=1 binds every interface. ZR_VERBOSE=1 shows coresrv's line for every
# connection (its logins, opens and ends), which are left out otherwise.
build_dir="${ZR_BUILD_DIR:-$here/build}"
run_dir="${ZR_RUN_DIR:-$here/build}"
[ "${ZR_SKIP_SETUP:-0}" = 1 ] || bash "$here/scripts/setup.sh"
[ "${ZR_SKIP_BUILD:-0}" = 1 ] || bash "$here/scripts/build.sh" "$build_dir"
mkdir -p "$run_dir"

# One run command per folder: a second one would take the first one's port file, control socket
# and gateway folder from under it.
exec 9>"$run_dir/run.lock"
if ! flock -n 9; then
  echo "run.sh: the run command is already running in $run_dir (stop it first, or give this one" \
       "another ZR_RUN_DIR, CORESRV_PORT and ZR_PORT_BASE)" >&2
  exit 1
fi

# The seed serves 1,000 sessions at once: each holds its client's socket and a core-server
# connection (coresrv holds the other end, so both programs get the limit), with room for FTP
# data connections, the listeners and the log. The soft limit is raised when the hard one allows;
# otherwise the gateway would refuse clients long before its session count, so that is said here.
open_files_needed=$((1000 * 3 + 256))
soft_files="$(ulimit -Sn)"
if [ "$soft_files" != unlimited ] && [ "$soft_files" -lt "$open_files_needed" ]; then
  hard_files="$(ulimit -Hn)"
  if [ "$hard_files" = unlimited ] || [ "$hard_files" -ge "$open_files_needed" ]; then
    ulimit -Sn "$open_files_needed"
    echo "run.sh: open-file limit raised from $soft_files to $open_files_needed for 1,000 sessions" >&2
  else
    ulimit -Sn "$hard_files"
    echo "run.sh: WARNING: the open-file limit is $hard_files (hard), but 1,000 sessions need" \
         "$open_files_needed; connections beyond about $(( (hard_files - 256) / 3 )) sessions will fail." \
         "Raise the hard limit (ulimit -Hn as root, or nofile in /etc/security/limits.conf)." >&2
  fi
fi

coresrv_port="${CORESRV_PORT:-5510}"
coresrv_data="$run_dir/coresrv-data"
port_file="$run_dir/coresrv.port"
ctl_socket="$run_dir/coresrv.ctl"
rm -f "$port_file"
# coresrv would open a read-only store and then refuse every change.
for f in "$coresrv_data" "$coresrv_data"/coresrv.db*; do
  if [ -e "$f" ] && [ ! -w "$f" ]; then
    echo "run.sh: the store $f is read-only, so no change could be kept; make it writable" \
         "(chmod u+w); nothing is started" >&2
    exit 1
  fi
done
# coresrv runs in a session of its own: Ctrl+C reaches the gateway alone, which stops first;
# the script's exit then stops coresrv.
coresrv_quiet=--quiet
[ "${ZR_VERBOSE:-0}" = 1 ] && coresrv_quiet=
setsid "$build_dir/coresrv/coresrv" --address 127.0.0.1 --port "$coresrv_port" --data "$coresrv_data" \
  --fixture "$here/coresrv/fixtures/demo.txt" --port-file "$port_file" --control "$ctl_socket" $coresrv_quiet 9>&- &
coresrv_pid=$!
# The gateway's process id, for signals to this gateway alone (kill -HUP "$(cat build/zaruvevu.pid)"):
# other gateways may run on the same machine.
pid_file="$run_dir/zaruvevu.pid"
stop_coresrv() {
  rm -f "$pid_file"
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

# ZR_PORT_BASE=N moves the seed's listeners to N and the ports after it: MGP proxy N, SMTP N+1,
# POP3 N+2 (TLS N+3), IMAP4 N+4 (TLS N+5), LDAP N+6 (TLS N+7), FTP N+8, SMTP submission N+9,
# SMTP with implicit TLS N+10, HTTP N+11, HTTPS N+12 (the web sites' default ports), XMPP N+13
# (TLS N+14). The store keeps them.
# One line a listener: its store field (record and field number) and its default port.
listeners="110 3501 5511
111 1500 2525
111 1400 1110
111 1407 1995
111 1800 1143
111 1804 1993
112 1900 3389
112 1308 3636
114 2200 2121
111 1541 2587
111 1556 2465
114 2000 8080
114 2014 8443
116 3401 5622
116 3404 5623"
i=0
ports=""
while read -r rec field port; do
  if [ -n "${ZR_PORT_BASE:-}" ]; then
    port=$((ZR_PORT_BASE + i))
    answer="$(echo "field $rec $field -1 short $port" | socat -t 10 - "UNIX-CONNECT:$ctl_socket" || true)"
    case "$answer" in
      ok*) ;;
      *) echo "run.sh: coresrv did not take the port of field $rec $field: ${answer:-no answer}" >&2; exit 1 ;;
    esac
  fi
  ports="$ports $port"
  i=$((i + 1))
done <<EOF_LISTENERS
$listeners
EOF_LISTENERS
# Beside the listeners, FTP's passive data ports (form 84 fields 2204 and 2205; the program's own
# 3000-3512) and the Apple push stand-in's port (2197) move with the port base: N+15 the push
# stand-in, N+16 to N+528 the passive ports.
push_port=2197
if [ -n "${ZR_PORT_BASE:-}" ]; then
  echo "run.sh: the gateway's listeners are on ports $ZR_PORT_BASE-$((ZR_PORT_BASE + 14))" >&2
  push_port=$((ZR_PORT_BASE + 15))
  for setting in "field 114 2204 -1 short $((ZR_PORT_BASE + 16))" "field 114 2205 -1 short $((ZR_PORT_BASE + 528))"; do
    answer="$(echo "$setting" | socat -t 10 - "UNIX-CONNECT:$ctl_socket" || true)"
    case "$answer" in
      ok*) ;;
      *) echo "run.sh: coresrv did not take FTP's passive ports ($setting): ${answer:-no answer}" >&2; exit 1 ;;
    esac
  done
  echo "run.sh: FTP's passive ports are $((ZR_PORT_BASE + 16))-$((ZR_PORT_BASE + 528)), the push stand-in's port $push_port" >&2
  # demo's external accounts collect alice's mail from the gateway's own POP3 and IMAP4 ports:
  # they move with the listeners.
  for account in "1 127.0.0.1:$((ZR_PORT_BASE + 2))" "2 127.0.0.1:$((ZR_PORT_BASE + 4))/Projects"; do
    answer="$(echo "extmail-host demo $account" | socat -t 10 - "UNIX-CONNECT:$ctl_socket" || true)"
    case "$answer" in
      ok*) ;;
      *) echo "run.sh: coresrv did not move demo's external account: ${answer:-no answer}" >&2; exit 1 ;;
    esac
  done
  # The feeds and pages on this machine that may be fetched (the seed's "Rules.RSSFeedBlock", its
  # lines parted by a carriage return, as the control takes one line): the web site's own feeds,
  # on its port, and bob's clipping page.
  answer="$(printf 'data 183 6 +http://localhost:%d/*\r+http://127.0.0.1:2081/clips/*\n' "$((ZR_PORT_BASE + 11))" |
    socat -t 10 - "UNIX-CONNECT:$ctl_socket" || true)"
  case "$answer" in
    ok*) ;;
    # A store seeded before the rules were: its feeds on this machine are refused, the rest runs.
    *) echo "run.sh: coresrv did not take the feed rules (${answer:-no answer}): the site's own feed is refused" >&2 ;;
  esac
fi

# ZR_RELAY_PORT=P sends the Internet mail the gateway delivers to the relay host 127.0.0.1:P in
# place of the seed's 127.0.0.1:2526 (form 81 field 1203). The store keeps it.
relay_port="${ZR_RELAY_PORT:-}"
if [ -n "$relay_port" ]; then
  case "$relay_port" in
    *[!0-9]*) echo "run.sh: ZR_RELAY_PORT is a port number, not \"$relay_port\"" >&2; exit 1 ;;
  esac
  answer="$(echo "field 111 1203 -1 text 127.0.0.1:$relay_port" | socat -t 10 - "UNIX-CONNECT:$ctl_socket" || true)"
  case "$answer" in
    ok*) ;;
    *) echo "run.sh: coresrv did not take the relay host: ${answer:-no answer}" >&2; exit 1 ;;
  esac
  echo "run.sh: Internet mail goes to the relay host 127.0.0.1:$relay_port" >&2
fi

# The web server writes an access-log line a request, logged-in users' requests too, in the
# combined log format (form 84 fields 2004, 2003 and 2019; the seed writes none); the lines reach
# coresrv, whose control command "monitor-log N" shows the last N.
for setting in "field 114 2004 -1 short 2006" "field 114 2003 -1 short 2" "field 114 2019 -1 short 1"; do
  answer="$(echo "$setting" | socat -t 10 - "UNIX-CONNECT:$ctl_socket" || true)"
  case "$answer" in
    ok*) ;;
    *) echo "run.sh: coresrv did not take the access-log setting: ${answer:-no answer}" >&2; exit 1 ;;
  esac
done

# ZR_CLEAR_LOGINS=1 lets IMAP4, POP3 and FTP clients log in in clear on the plain ports (the
# seed refuses that until STARTTLS, STLS or AUTH TLS); 0 refuses again. The store keeps the choice.
if [ -n "${ZR_CLEAR_LOGINS:-}" ]; then
  case "$ZR_CLEAR_LOGINS" in
    0) refuse=1 ;;
    1) refuse=0 ;;
    *) echo "run.sh: ZR_CLEAR_LOGINS is 0 or 1, not \"$ZR_CLEAR_LOGINS\"" >&2; exit 1 ;;
  esac
  answer="$(echo "field 110 2940 -1 short $refuse" | socat -t 10 - "UNIX-CONNECT:$ctl_socket" || true)"
  case "$answer" in
    ok*) ;;
    *) echo "run.sh: coresrv did not take the clear-login setting: ${answer:-no answer}" >&2; exit 1 ;;
  esac
fi
# The listeners' addresses: the seed names all of them ("*") for XMPP and the two web sites, where
# the gateway's -ip below does not reach; the run command names 127.0.0.1 there unless
# ZR_BIND_ALL=1 asks for every interface. The store keeps them: they are set at every start.
case "${ZR_BIND_ALL:-0}" in
  1) bind_all=1; bind_args=(); site_bind='*' ;;
  0) bind_all=0; bind_args=(-ip 127.0.0.1); site_bind='+127.0.0.1' ;;
  *) echo "run.sh: ZR_BIND_ALL is 0 or 1, not \"$ZR_BIND_ALL\"" >&2; exit 1 ;;
esac
xmpp_bind="${site_bind#+}"
for setting in "field 116 3400 -1 text $xmpp_bind" "field 116 3403 -1 text $xmpp_bind" \
               "field 113 5002 0 text $site_bind;demo.example;localhost;127.0.0.1" \
               "field 113 5002 1 text $site_bind;files.demo.example"; do
  answer="$(echo "$setting" | socat -t 10 - "UNIX-CONNECT:$ctl_socket" || true)"
  case "$answer" in
    ok*) ;;
    *) echo "run.sh: coresrv did not take the listeners' address: ${answer:-no answer}" >&2; exit 1 ;;
  esac
done
if [ -f "$coresrv_data/ca.server.pem" ]; then
  echo "run.sh: clients verify the gateway's certificate with the CA in $coresrv_data/ca.server.pem" >&2
fi

# A listener port that already answers belongs to another program (often a second run command
# with another CORESRV_PORT): the gateway would run without that service.
for p in $ports; do
  if (exec 7<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "run.sh: port $p is in use by another program (is the run command running already?);" \
         "the gateway is not started (ZR_PORT_BASE moves its ports)" >&2
    exit 1
  fi
done

# The gateway's folder: the connection file names coresrv's port (the program's own default is
# 510), the local settings are the defaults with the console on, so both logs show here also
# when the command runs without a terminal, and the log file on too (with the console on the
# program keeps no log file unless told to), so ZaruVevu.LOG is this run's in both cases.
gateway_home="$run_dir/gateway"
mkdir -p "$gateway_home"
"$build_dir/app/zaruvevu-mg" "$gateway_home" 127.0.0.1 "$(cat "$port_file")" zaruvevu Gate-Way-1
# Push notices to Apple devices go to a stand-in of Apple's service on this machine
# (clients/tests/apns_standin.py), never to Apple's own; push itself is off in the seed.
# Local settings the run command wrote before (the same lines, an older form or another push port)
# are written again; settings of the user's own are left as they are.
default_cf="$(printf '[Config]\nConsole = 1\nLogging = 1\nAPNS_Server_DNS = 127.0.0.1:%s' "$push_port")"
if [ -f "$gateway_home/zaruvevu.cf" ]; then
  old_cf="$(cat "$gateway_home/zaruvevu.cf")"
  if [[ "$old_cf" =~ ^\[Config\]$'\n'Console\ =\ 1$'\n'(Logging\ =\ 1$'\n')?APNS_Server_DNS\ =\ 127\.0\.0\.1:[0-9]+$ ]] &&
     [ "$old_cf" != "$default_cf" ]; then
    printf '%s\n' "$default_cf" >"$gateway_home/zaruvevu.cf"
  fi
else
  printf '%s\n' "$default_cf" >"$gateway_home/zaruvevu.cf"
fi
# A CGI program to try the web server with: /cgi-bin/env.py prints the environment it was run in
# as text, for GET and POST (the query shows in QUERY_STRING; nothing of it is run).
mkdir -p "$gateway_home/cgi-bin"
cat >"$gateway_home/cgi-bin/env.py.new" <<'EOF_CGI'
#!/usr/bin/python3
"""A CGI program of the run command: its environment as text, one variable a line."""
import os
import sys

out = sys.stdout.buffer
out.write(b"Content-Type: text/plain\r\n\r\n")
for name in sorted(os.environb):
    out.write(name + b"=" + os.environb[name] + b"\n")
EOF_CGI
chmod 755 "$gateway_home/cgi-bin/env.py.new"
mv -f "$gateway_home/cgi-bin/env.py.new" "$gateway_home/cgi-bin/env.py"
echo "run.sh: starting the gateway in $gateway_home (Ctrl+C stops it, then coresrv)" >&2

# The gateway runs as a job the script waits for, so that a stop sent to the script (not only
# Ctrl+C on the terminal) reaches it; it keeps the terminal as its input for the command ids.
if [ "$bind_all" = 1 ]; then
  echo "run.sh: the listeners bind every interface (ZR_BIND_ALL=1)" >&2
else
  echo "run.sh: the listeners bind 127.0.0.1 only (ZR_BIND_ALL=1 binds every interface)" >&2
fi
exec 3<&0
ZARUVEVU_HOME="$gateway_home" "$build_dir/app/zaruvevu" "${bind_args[@]}" "$@" <&3 9>&- &
gateway_pid=$!
echo "$gateway_pid" >"$pid_file.new" && mv -f "$pid_file.new" "$pid_file"
trap 'kill -TERM "$gateway_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  status=0
  wait "$gateway_pid" || status=$?
  kill -0 "$gateway_pid" 2>/dev/null || break
done
exit "$status"
