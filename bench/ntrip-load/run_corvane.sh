#!/usr/bin/env bash
# Runs ntrip-load against a fresh CorvaneNtripCaster: a temporary home that is also the working
# directory, one account without client or mountpoint limit, the log collector drel on its own
# port (without it the caster's log library retries for seconds at start), the caster on
# --port; then the tool with the caster's port, process id and the account's credentials, plus
# every argument after "--". Prints the tool's table row; stops both programs.
#
# usage: run_corvane.sh [--build DIR] [--port P] [--user NAME] [--key KEY] [--keep DIR] [--scrape]
#                       [--haproxy] [--backend B] [-- ntrip-load options...]
#   --build DIR   release build directory holding the three programs [build/release]
#   --port P      the caster's port; the collector takes P + 1 [23210]
#   --keep DIR    copy the caster's home (logs, statistics) to DIR afterwards
#   --scrape      fetch the caster's /metrics once a second while the tool runs (the endpoint
#                 takes a free port either way; without this nobody scrapes it)
#   --haproxy     the tool's sources and clients go through HAProxy (TCP mode, PROXY protocol v2
#                 to the caster, which trusts 127.0.0.1 for it) listening on P + 2; at most 9,800
#                 connections (HAProxy holds two descriptors for each, and a process here
#                 may hold 20,000)
#   --backend B   the caster's engine backend: auto, epoll or iouring [the caster's default]
#   --relays FILE the caster's relaymnt.dat (its relays connect when it starts)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/release"
port=23210
user=load
key=LoadKey1 # an account key: at most 8 characters, the clients' password
keep=""
scrape=0
haproxy=0
backend_args=()
relays=""

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --scrape) scrape=1; shift ;;
    --haproxy) haproxy=1; shift ;;
    --backend) backend_args=(--backend "$2"); shift 2 ;;
    --relays) relays=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run_corvane.sh: unknown argument $1 (ntrip-load options go after --)" >&2; exit 2 ;;
  esac
done
[[ "$port" =~ ^[0-9]+$ && "$port" -ge 1024 && "$port" -le 65000 ]] || {
  echo "run_corvane.sh: --port takes a number from 1024 to 65000" >&2; exit 2; }
[[ "$user" =~ ^[A-Za-z0-9_.-]+$ && "$key" =~ ^[A-Za-z0-9+/]{1,8}$ ]] || {
  echo "run_corvane.sh: --user takes letters, digits, _ . -; --key 1 to 8 letters, digits, + or /" >&2; exit 2; }
build=$(cd "$build" 2>/dev/null && pwd) || { echo "run_corvane.sh: no build directory" >&2; exit 2; }
tool="$build/bench/ntrip-load/ntrip-load"
caster="$build/caster/app/CorvaneNtripCaster"
drel="$build/collector/drel"
for f in "$tool" "$caster" "$drel"; do
  [ -x "$f" ] || {
    echo "run_corvane.sh: no $f; build it: ninja -C $build CorvaneNtripCaster ntrip-load drel" >&2; exit 2; }
done

log_port=$((port + 1))
. "$here/common.sh"
begin_run
home="$tmp/home"
at_end='if [ -n "$keep" ] && [ -d "$home" ]; then mkdir -p "$keep" && cp -r "$home/." "$keep/"; fi'
for p in $port $log_port; do
  if listening "$p"; then echo "run_corvane.sh: port $p is in use; choose another --port" >&2; exit 2; fi
done

write_load_home "$home" "$user" "$key" "$log_port"
if [ -n "$relays" ]; then install -m 0600 "$relays" "$home/relaymnt.dat"; fi
start_drel "$drel" "$home" "$log_port" "$tmp/drel.log"

if [ "$haproxy" = 1 ]; then
  command -v haproxy >/dev/null || { echo "run_corvane.sh: --haproxy needs haproxy (apt install haproxy)" >&2; exit 2; }
  printf '[NETWORK]\r\nPROXYFROM=127.0.0.1\r\n' >"$home/caster.ini"
fi

(cd "$home" && exec "$caster" --home "$home" --port "$port" --metrics-port 0 "${backend_args[@]}") >"$tmp/caster.log" 2>&1 &
caster_pid=$!
started=("$caster_pid" "${started[@]}") # stopped before the collector
wait_listening "$port" "$caster_pid" || {
  echo "run_corvane.sh: CorvaneNtripCaster did not start:" >&2; cat "$tmp/caster.log" >&2; exit 1; }

if [ "$scrape" = 1 ]; then
  for _ in $(seq 100); do grep -q '^metrics=' "$home/ports" 2>/dev/null && break; sleep 0.1; done
  mport=$(sed -n 's/^metrics=//p' "$home/ports")
  [ -n "$mport" ] || { echo "run_corvane.sh: the caster reported no metrics port" >&2; exit 1; }
  (while sleep 1; do curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$mport/metrics"; done) &
  started=("$!" "${started[@]}")
fi

tool_port=$port
if [ "$haproxy" = 1 ]; then
  tool_port=$((port + 2))
  cat >"$tmp/haproxy.cfg" <<CFG
global
  maxconn 9800
defaults
  mode tcp
  timeout connect 5s
  timeout client 600s
  timeout server 600s
frontend ntrip
  bind 127.0.0.1:$tool_port
  maxconn 9800
  default_backend caster
backend caster
  server c1 127.0.0.1:$port send-proxy-v2 maxconn 9800
CFG
  haproxy -f "$tmp/haproxy.cfg" -db >"$tmp/haproxy.log" 2>&1 &
  started=("$!" "${started[@]}")
  wait_listening "$tool_port" "$!" || {
    echo "run_corvane.sh: haproxy did not start:" >&2; cat "$tmp/haproxy.log" >&2; exit 1; }
fi

grep -m1 -o 'Engine backend: [^(]*' "$home"/\#log/system/*.log 2>/dev/null | sed 's/^.*Engine/run_corvane.sh: engine/' >&2 || true
set +e
"$tool" --port "$tool_port" --pid "$caster_pid" --user "$user" --password "$key" \
  --source-password "$user@$key" "$@"
rc=$?
set -e
if ! kill -0 "$caster_pid" 2>/dev/null; then
  echo "run_corvane.sh: CorvaneNtripCaster ended during the run:" >&2
  tail -n 20 "$tmp/caster.log" >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
