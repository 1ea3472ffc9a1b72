#!/usr/bin/env bash
# Workload 4 against two casters in one run: 1 mountpoint x 30 clients at 200 frames of 1 KB per
# second (the rtklib caster serves at most 32 clients). First the rtklib caster (str2str, fed by
# ntrip-load as a raw TCP source), then CorvaneNtripCaster (through run_corvane.sh); prints one
# table row per caster and the ratios corvane / rtklib of CPU seconds per delivered GB and of
# p99 latency. Everything listens on loopback (str2str on all local addresses: it has no bind
# option) and is stopped by this script.
#
# usage: side_by_side.sh [--build DIR] [--duration SEC] [--base-port P] [--user NAME] [--key KEY]
#                        [-- more ntrip-load options for both runs]
#   --build DIR   release build directory [build/release]
#   --base-port P str2str takes P and P + 1, CorvaneNtripCaster P + 2 and its collector P + 3
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/release"
duration=30
base=23200
user=load
key=LoadKey1 # an account key: at most 8 characters, used as the clients' password

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --base-port) base=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "side_by_side.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$duration" =~ ^[0-9]+$ && "$base" =~ ^[0-9]+$ && "$base" -ge 1024 && "$base" -le 65000 ]] || {
  echo "side_by_side.sh: --duration and --base-port take whole numbers (port 1024..65000)" >&2; exit 2; }
[[ "$user" =~ ^[A-Za-z0-9_.-]+$ && "$key" =~ ^[A-Za-z0-9+/]{1,8}$ ]] || {
  echo "side_by_side.sh: --user takes letters, digits, _ . -; --key 1 to 8 letters, digits, + or /" >&2; exit 2; }
build=$(cd "$build" 2>/dev/null && pwd) || { echo "side_by_side.sh: no build directory" >&2; exit 2; }
tool="$build/bench/ntrip-load/ntrip-load"
[ -x "$tool" ] || {
  echo "side_by_side.sh: no $tool; build it: ninja -C $build CorvaneNtripCaster ntrip-load drel" >&2; exit 2; }
command -v str2str >/dev/null || { echo "side_by_side.sh: str2str not found (apt-get install rtklib)" >&2; exit 2; }

rtk_src=$base rtk_cli=$((base + 1)) cv_port=$((base + 2))
tmp=$(mktemp -d)
rtk_pid=""
cleanup() {
  local rc=$?
  if [ -n "$rtk_pid" ]; then
    kill -INT "$rtk_pid" 2>/dev/null || true
    wait "$rtk_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

. "$here/common.sh"
for p in $rtk_src $rtk_cli $cv_port $((cv_port + 1)); do
  if listening "$p"; then echo "side_by_side.sh: port $p is in use; choose another --base-port" >&2; exit 2; fi
done

common=(--sources 1 --clients 30 --frame-size 1000 --rate 200 --duration "$duration" --warmup 2
        --mount 'LOAD%03d' "$@")

# rtklib: the stream goes into its TCP server port and out of its caster port.
str2str -in "tcpsvr://:$rtk_src" -out "ntripc://$user:$key@:$rtk_cli/LOAD000" >"$tmp/str2str.log" 2>&1 &
rtk_pid=$!
wait_listening "$rtk_src" "$rtk_pid" && wait_listening "$rtk_cli" "$rtk_pid" || {
  echo "side_by_side.sh: str2str did not start:" >&2; cat "$tmp/str2str.log" >&2; exit 1; }
"$tool" "${common[@]}" --source-mode raw --source-port "$rtk_src" --port "$rtk_cli" --pid "$rtk_pid" \
  --user "$user" --password "$key" --label rtklib --summary "$tmp/rtklib.sum" >"$tmp/rtklib.row"
kill -INT "$rtk_pid"
wait "$rtk_pid" 2>/dev/null || true
rtk_pid=""

"$here/run_corvane.sh" --build "$build" --port "$cv_port" --user "$user" --key "$key" -- \
  "${common[@]}" --label corvane --no-header --summary "$tmp/corvane.sum" >"$tmp/corvane.row"

echo
echo "Workload 4: 1 mountpoint x 30 clients, 200 frames of 1000 B per second, ${duration} s measured"
cat "$tmp/rtklib.row" "$tmp/corvane.row"
value() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }
ratio() { # a b -> a / b, or "-" when either is missing or b is 0
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.2f", a / b; else print "-" }'
}
echo
echo "| corvane / rtklib | CPU s per delivered GB | p99 latency |"
echo "|---|--:|--:|"
echo "| ratio | $(ratio "$(value "$tmp/corvane.sum" cpu_s_per_gb)" "$(value "$tmp/rtklib.sum" cpu_s_per_gb)") |" \
     "$(ratio "$(value "$tmp/corvane.sum" p99_ms)" "$(value "$tmp/rtklib.sum" p99_ms)") |"
