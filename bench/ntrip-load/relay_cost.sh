#!/usr/bin/env bash
# What relaying costs a caster, in one run: K mountpoints reach N rovers each through a caster
# that relays them from another caster (the tool's sources upload to the upstream caster, the
# rovers log in at the relaying one), then the same K sources uploaded straight to a fresh caster
# with the same rovers. ntrip-load measures the rovers' caster both times (CPU seconds per
# delivered GB, p99 latency, byte-exact streams); prints both rows and relay / local.
#
# usage: relay_cost.sh [--build DIR] [--mounts K] [--rovers N] [--rate R] [--duration SEC]
#                      [--base-port P] [--backend B]
#   --build DIR     release build directory [build/release]
#   --mounts K      relayed mountpoints [20]
#   --rovers N      rovers per mountpoint [50]
#   --rate R        1 KB frames per second per mountpoint [10]
#   --duration SEC  measured seconds of each run [20]
#   --base-port P   ports P .. P + 7 on 127.0.0.1 [23600]
#   --backend B     engine backend of both casters: auto, epoll or iouring [the caster's default]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/release"
mounts=20
rovers=50
rate=10
duration=20
base=23600
backend=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --mounts) mounts=$2; shift 2 ;;
    --rovers) rovers=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --base-port) base=$2; shift 2 ;;
    --backend) backend=(--backend "$2"); shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "relay_cost.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for v in "$mounts" "$rovers" "$rate" "$duration" "$base"; do
  [[ "$v" =~ ^[0-9]+$ && "$v" -ge 1 ]] || { echo "relay_cost.sh: options take whole numbers" >&2; exit 2; }
done
build=$(cd "$build" 2>/dev/null && pwd) || { echo "relay_cost.sh: no build directory" >&2; exit 2; }
caster="$build/caster/app/CorvaneNtripCaster"
drel="$build/collector/drel"

user=load
key=LoadKey1
up_port=$base
down_port=$((base + 3))
local_port=$((base + 6))
. "$here/common.sh"
begin_run

# The upstream caster, with its collector on up_port + 1.
home="$tmp/up"
write_load_home "$home" "$user" "$key" "$((up_port + 1))"
start_drel "$drel" "$home" "$((up_port + 1))" "$tmp/up-drel.log"
(cd "$home" && exec "$caster" --home "$home" --port "$up_port" --no-console "${backend[@]}") >"$tmp/up.log" 2>&1 &
started=("$!" "${started[@]}")
wait_listening "$up_port" "$!" || { echo "relay_cost.sh: the upstream caster did not start:" >&2; cat "$tmp/up.log" >&2; exit 1; }

# One relay per mountpoint: the upstream's RELAY_Lnnn becomes the relaying caster's RELAY_Lnnn
# (its relay keys carry that prefix), so the tool's one mountpoint pattern names both.
: >"$tmp/relaymnt.dat"
for ((i = 0; i < mounts; i++)); do
  name=$(printf 'L%03d' "$i")
  printf '1700000000\t127.0.0.1\t%d\t%s\t%s\tRELAY_%s\t%s\t\t\t\t\t0\t0\t\t\r\n' \
    "$up_port" "$user" "$key" "$name" "$name" >>"$tmp/relaymnt.dat"
done

echo "relay_cost.sh: kernel $(uname -r), $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)," \
     "backend ${backend[1]:-default}, $mounts mountpoints x $rovers rovers at $rate/s"
common=(--sources "$mounts" --clients "$rovers" --rate "$rate" --duration "$duration" --warmup 2
        --client-delay 8 --login-timeout 60)
# The relays connect when the relaying caster starts and retry every 5 s until the upstream
# has the mountpoint: the rovers log in 8 s after the sources began.
"$here/run_corvane.sh" --build "$build" --port "$down_port" --relays "$tmp/relaymnt.dat" "${backend[@]}" -- \
  "${common[@]}" --source-port "$up_port" --mount 'RELAY_L%03d' --label relayed --summary "$tmp/relay"
"$here/run_corvane.sh" --build "$build" --port "$local_port" "${backend[@]}" -- \
  "${common[@]}" --mount 'L%03d' --label local --summary "$tmp/local" --no-header

value() { [ -f "$1" ] && awk -v k="$2" '$1 == k { print $2 }' "$1" || true; }
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.2f", a / b; else print "-" }'
}
echo
echo "| relay / local | exact (relayed, local) of rovers | CPU s/GB | p99 latency |"
echo "|---|--:|--:|--:|"
echo "| $mounts x $rovers | $(value "$tmp/relay" exact), $(value "$tmp/local" exact) of $(value "$tmp/local" clients)" \
     "| $(ratio "$(value "$tmp/relay" cpu_s_per_gb)" "$(value "$tmp/local" cpu_s_per_gb)")" \
     "| $(ratio "$(value "$tmp/relay" p99_ms)" "$(value "$tmp/local" p99_ms)") |"
echo "Goal: relayed CPU s/GB <= 1.1 x local."
