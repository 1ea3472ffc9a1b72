#!/usr/bin/env bash
# The largest load one caster process holds here: 19,000 rovers on 200 mountpoints (95 each, one
# 1 KB frame per second per mountpoint) for 10 minutes through run_corvane.sh, every rover's
# stream checked byte for byte by ntrip-load, the caster's resident memory sampled every 10 s
# from /proc (the first sample once every rover has logged in, the last at the end: flat means
# the two differ by little), and the table row with p99 latency. Not part of any test run: it
# takes about 11 minutes and 19,200 descriptors on each side (the caster's limit is 20,000).
#
# usage: largest_load.sh [--build DIR] [--duration SEC] [--port P] [--backend B] [--rovers N]
#   --build DIR     release build directory [build/release]
#   --duration SEC  measured seconds [600]
#   --port P        the caster's port (the collector takes P + 1) [23500]
#   --backend B     the caster's engine backend: auto, epoll or iouring [the caster's default]
#   --rovers N      rovers in all, spread over the 200 mountpoints [19000]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/release"
duration=600
port=23500
backend=()
rovers=19000
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --backend) backend=(--backend "$2"); shift 2 ;;
    --rovers) rovers=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "largest_load.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$duration" =~ ^[0-9]+$ && "$rovers" =~ ^[0-9]+$ && "$rovers" -ge 200 ]] || {
  echo "largest_load.sh: --duration and --rovers take whole numbers (at least 200 rovers)" >&2; exit 2; }
per_mount=$((rovers / 200))

tmp=$(mktemp -d)
sampler=""
cleanup() {
  local rc=$?
  [ -n "$sampler" ] && { kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; }
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT

echo "largest_load.sh: kernel $(uname -r), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
     "backend ${backend[1]:-default}, 200 x $per_mount rovers, $duration s"
# The sampler finds the caster that run_corvane.sh starts on this port (only that one).
(
  pid=""
  for _ in $(seq 600); do
    pid=$(pgrep -f -- "CorvaneNtripCaster --home .* --port $port " | head -1 || true)
    [ -n "$pid" ] && break
    sleep 0.5
  done
  [ -n "$pid" ] || exit 0
  start=$(date +%s)
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    [ -n "$rss" ] && echo "$(($(date +%s) - start)) $rss $fds" >>"$tmp/rss"
    sleep 10
  done
) &
sampler=$!

"$here/run_corvane.sh" --build "$build" --port "$port" "${backend[@]}" -- \
  --sources 200 --clients "$per_mount" --rate 1 --duration "$duration" --warmup 10 \
  --login-parallel 2000 --login-timeout 120 --mount 'BIG%03d' --label largest --summary "$tmp/summary"

echo
echo "resident memory of the caster (s since start, KB, descriptors):"
[ -f "$tmp/rss" ] && cat "$tmp/rss"
if [ -f "$tmp/rss" ] && [ "$(wc -l <"$tmp/rss")" -ge 3 ]; then
  # The first sample after the logins (the third, 20 s in) against the last.
  awk 'NR == 3 { first = $2 } { last = $2 } END {
         printf "RSS after the logins %d KB, at the end %d KB: %+.1f%%\n", first, last, (last - first) * 100 / first }' "$tmp/rss"
fi
awk '$1 ~ /^(clients|exact|p99_ms|rss_per_client_kb|cpu_s_per_gb)$/ { print "  " $1, $2 }' "$tmp/summary" 2>/dev/null || true
