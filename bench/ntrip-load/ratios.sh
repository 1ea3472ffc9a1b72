#!/usr/bin/env bash
# The caster against the floor, in one run: workloads W1, W2, W4 and the login storm, each first
# against ntrip-floor (one thread, one epoll set, one send per client per block) and then against
# CorvaneNtripCaster (through run_corvane.sh: the real program and its NTRIP service path), with
# the same ntrip-load options. Prints every table row, then the ratios caster / floor.
#
#   W1     100 mountpoints x 100 clients, 1 frame of 1 KB per second each
#   W2     1 mountpoint x 2000 clients, 20 frames of 1 KB per second
#   W4     1 mountpoint x 30 clients, 200 frames of 1 KB per second
#   storm  1 mountpoint x 10000 clients that all log in at once (1 frame per second flowing)
#
# usage: ratios.sh [--build DIR] [--duration SEC] [--scale F] [--only LIST] [--base-port P] [--scrape]
#                  [--backend B]
#   --build DIR     release build directory [build/release]
#   --duration SEC  measured seconds of W1, W2 and W4 [60]
#   --scale F       multiplies the clients per mountpoint of W1, W2 and the storm (0.1 for a
#                   quick first pass; W4 keeps its 30) [1]
#   --only LIST     comma-separated subset of w1,w2,w4,storm [all]
#   --base-port P   ports P .. P + 40 on 127.0.0.1 [23300]
#   --scrape        a loop fetches the caster's /metrics once a second during its runs
#   --backend B     the caster's engine backend: auto, epoll or iouring [the caster's default]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/release"
duration=60
scale=1
only="w1,w2,w4,storm"
base=23300
scrape=()
backend=()

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --base-port) base=$2; shift 2 ;;
    --scrape) scrape=(--scrape); shift ;;
    --backend) backend=(--backend "$2"); shift 2 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "ratios.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$duration" =~ ^[0-9]+$ && "$duration" -ge 1 && "$base" =~ ^[0-9]+$ && "$base" -ge 1024 && "$base" -le 65000 ]] || {
  echo "ratios.sh: --duration and --base-port take whole numbers (port 1024..65000)" >&2; exit 2; }
[[ "$scale" =~ ^[0-9]*\.?[0-9]+$ ]] || { echo "ratios.sh: --scale takes a positive number" >&2; exit 2; }
[[ "$only" =~ ^(w1|w2|w4|storm)(,(w1|w2|w4|storm))*$ ]] || {
  echo "ratios.sh: --only takes a list of w1, w2, w4, storm" >&2; exit 2; }
build=$(cd "$build" 2>/dev/null && pwd) || { echo "ratios.sh: no build directory" >&2; exit 2; }
tool="$build/bench/ntrip-load/ntrip-load"
floor="$build/bench/ntrip-load/ntrip-floor"
for f in "$tool" "$floor"; do
  [ -x "$f" ] || {
    echo "ratios.sh: no $f; build it: ninja -C $build CorvaneNtripCaster ntrip-load ntrip-floor drel" >&2; exit 2; }
done

tmp=$(mktemp -d)
floor_pid=""
cleanup() {
  local rc=$?
  if [ -n "$floor_pid" ]; then
    kill -TERM "$floor_pid" 2>/dev/null || true
    wait "$floor_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

. "$here/common.sh"
scaled() { awk -v n="$1" -v f="$scale" 'BEGIN { v = int(n * f + 0.5); print (v < 1 ? 1 : v) }'; }

# name -> ntrip-load options
declare -A work
work[w1]="--sources 100 --clients $(scaled 100) --rate 1 --duration $duration"
work[w2]="--sources 1 --clients $(scaled 2000) --rate 20 --duration $duration"
work[w4]="--sources 1 --clients 30 --rate 200 --duration $duration"
work[storm]="--sources 1 --clients $(scaled 10000) --rate 1 --storm --duration 5"

echo "ratios.sh: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
header=1
k=0
for name in w1 w2 w4 storm; do
  [[ ",$only," == *",$name,"* ]] || continue
  fport=$((base + 10 * k))
  cport=$((fport + 2))
  k=$((k + 1))
  # shellcheck disable=SC2206
  opts=(${work[$name]} --warmup 2 --mount 'LOAD%03d')
  hdr=(--no-header)
  [ "$header" = 1 ] && hdr=() && header=0

  for p in $fport $cport $((cport + 1)); do
    if listening "$p"; then echo "ratios.sh: port $p is in use; choose another --base-port" >&2; exit 2; fi
  done
  "$floor" --port "$fport" >"$tmp/floor.log" 2>&1 &
  floor_pid=$!
  wait_listening "$fport" "$floor_pid" || {
    echo "ratios.sh: ntrip-floor did not start:" >&2; cat "$tmp/floor.log" >&2; exit 1; }
  "$tool" --port "$fport" --pid "$floor_pid" --user load --password LoadKey1 --source-password x \
    "${opts[@]}" --label "$name floor" --summary "$tmp/$name.floor" "${hdr[@]}"
  kill -TERM "$floor_pid"
  wait "$floor_pid" 2>/dev/null || true
  floor_pid=""

  "$here/run_corvane.sh" --build "$build" --port "$cport" "${scrape[@]}" "${backend[@]}" -- \
    "${opts[@]}" --label "$name caster" --summary "$tmp/$name.caster" --no-header
done

value() { [ -f "$1" ] && awk -v k="$2" '$1 == k { print $2 }' "$1" || true; }
ratio() { # a b -> a / b, or "-" when either is missing or b is 0
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.2f", a / b; else print "-" }'
}
echo
echo "ratios.sh: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
[[ ",$only," =~ ,w[124], ]] &&
  echo "| caster / floor | exact (caster, floor of clients) | CPU s/GB | p99 latency | caster RSS/rover KB (floor) |" &&
  echo "|---|--:|--:|--:|--:|"
for name in w1 w2 w4; do
  [[ ",$only," == *",$name,"* ]] || continue
  c="$tmp/$name.caster" f="$tmp/$name.floor"
  echo "| $name | $(value "$c" exact), $(value "$f" exact) of $(value "$c" clients)" \
       "| $(ratio "$(value "$c" cpu_s_per_gb)" "$(value "$f" cpu_s_per_gb)")" \
       "| $(ratio "$(value "$c" p99_ms)" "$(value "$f" p99_ms)")" \
       "| $(value "$c" rss_per_client_kb) ($(value "$f" rss_per_client_kb)) |"
done
if [[ ",$only," == *",storm,"* ]]; then
  c="$tmp/storm.caster" f="$tmp/storm.floor"
  echo
  echo "| storm | logins admitted | all admitted in s | CPU us per login |"
  echo "|---|--:|--:|--:|"
  for side in caster floor; do
    s="$tmp/storm.$side"
    echo "| $side | $(($(value "$s" clients) - $(value "$s" failed))) of $(value "$s" clients)" \
         "| $(value "$s" storm_s) | $(value "$s" cpu_us_per_login) |"
  done
  echo "| caster / floor | | $(ratio "$(value "$c" storm_s)" "$(value "$f" storm_s)")" \
       "| $(ratio "$(value "$c" cpu_us_per_login)" "$(value "$f" cpu_us_per_login)") |"
fi
echo
echo "Goals: CPU s/GB <= 1.3 (W1, W2), <= 1.2 (W4); p99 <= 1.3; <= 8 KB per rover at W1;"
echo "storm admitted in <= 0.5 s with <= 30 us of caster CPU per login; every client exact."
