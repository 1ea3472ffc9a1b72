#!/usr/bin/env bash
# The long versions of the hostile tests: starts the caster of a build directory on a temporary
# home (account alice/ALICEKEY), a log sink that counts the caster's log bytes, and runs every
# attack of hostile-bench against it, one fresh caster per attack. Loopback only.
#
#   bench/hostile/run.sh [build-dir] [seconds]      defaults: build/release, 60
#   NOFILE=1024 bench/hostile/run.sh ...            caster started under that descriptor limit
#   INI=$'[LIMITS]\nPENDINGPERADDRESS=0\n' ...     caster.ini of every caster started
#   ATTACKS="idle churn" ...                        only these attacks
set -euo pipefail
build="${1:-build/release}"
secs="${2:-60}"
caster="$build/caster/app/CorvaneNtripCaster"
bench="$build/bench/hostile/hostile-bench"
[ -x "$caster" ] || { echo "no caster at $caster"; exit 1; }
[ -x "$bench" ] || { echo "no hostile-bench at $bench"; exit 1; }
caster="$(realpath "$caster")"
bench="$(realpath "$bench")"
work="$(mktemp -d /tmp/corvane-hostile-XXXXXX)"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# run_attack NAME ARGS...: a fresh caster and sink, the attack, then the log volume.
run_attack() {
  local name="$1"; shift
  if [ -n "${ATTACKS:-}" ] && [[ " $ATTACKS " != *" $name "* ]]; then return; fi
  local home="$work/$name"; mkdir -p "$home"
  printf '00001 alice ALICEKEY x 0 0 0 a\r\n' > "$home/lic.dat"
  [ -n "${INI:-}" ] && printf '%s' "$INI" > "$home/caster.ini"
  local lport; lport="$(free_port)"
  printf 'server=127.0.0.1\nport=%s\n' "$lport" > "$home/mlog.conf"
  "$bench" sink --port "$lport" --seconds $((secs * 3 + 120)) > "$home/sink.out" 2>/dev/null &
  local sink=$!
  local port; port="$(free_port)"
  ( cd "$home" && if [ -n "${NOFILE:-}" ]; then exec prlimit --nofile="$NOFILE" "$caster" --home "$home" --port "$port"; \
    else exec "$caster" --home "$home" --port "$port"; fi ) 2> "$home/caster.err" &
  local pid=$!
  for _ in $(seq 100); do grep -q listening "$home/caster.err" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  "$bench" "$name" --port "$port" --pid "$pid" "$@" || true
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  kill -TERM "$sink"; wait "$sink" 2>/dev/null || true
  echo "$name: caster log $(tail -1 "$home/sink.out")"
}

run_attack churn --seconds "$secs" --threads 8 --rate 5000 --settle 30
run_attack churn --seconds "$secs" --threads 4 --settle 30
run_attack idle --seconds "$((secs / 2))" --count 1100
run_attack slowloris --seconds 45 --count 60 --interval-ms 1000
run_attack split --interval-ms 300 --mount ""
run_attack brute --seconds "$((secs / 2))" --threads 4 --mount MP1
run_attack table --count 30 --str-bytes 7000
run_attack names
