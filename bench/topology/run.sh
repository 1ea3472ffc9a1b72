#!/usr/bin/env bash
# What relaying through an edge costs, in one run: the same rovers (ntrip-load, every byte
# checked) behind HAProxy with the shipped packaging/topology/haproxy.cfg, first served by an
# edge caster ([EDGE]) that relays the mountpoints on demand from an origin (the stations upload
# to the origin), then by one caster that the stations upload to directly. Every program runs in a network
# namespace of its own made by this script (root needed), joined by a bridge in another one;
# nothing is added to the machine's own namespace, and everything is removed at the end.
#
# Prints per side: rovers byte-exact, delivered GB, the serving caster's CPU s per GB, HAProxy's
# CPU s per GB and its share of the CPU of all programs on the path; then the ratio edge / local
# caster of CPU s per GB (the goal: at most 1.1) and, from the edge's figures, rovers per edge
# core and cores per Gbit/s delivered.
#
# usage: run.sh [--build DIR] [--mounts N] [--rovers N] [--duration SEC] [--rounds N]
#   --build DIR     release build directory [build/release]
#   --mounts N      mountpoints, one station each, 1 frame of 1000 bytes a second [20]
#   --rovers N      rovers per mountpoint [100]
#   --duration SEC  measured seconds of each side in each round [30]
#   --rounds N      rounds, the two sides in turn; the figures are over all rounds [2]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/release"
mounts=20
rovers=100
duration=30
rounds=2

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --mounts) mounts=$2; shift 2 ;;
    --rovers) rovers=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for v in "$mounts" "$rovers" "$duration" "$rounds"; do
  [[ "$v" =~ ^[0-9]+$ && "$v" -ge 1 ]] || {
    echo "run.sh: --mounts, --rovers, --duration and --rounds take whole numbers" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (network namespaces)" >&2; exit 2; }
build=$(cd "$build" 2>/dev/null && pwd) || { echo "run.sh: no build directory" >&2; exit 2; }
tool="$build/bench/ntrip-load/ntrip-load"
caster="$build/caster/app/CorvaneNtripCaster"
drel="$build/collector/drel"
for f in "$tool" "$caster" "$drel"; do
  [ -x "$f" ] || { echo "run.sh: no $f; build it: ninja -C $build CorvaneNtripCaster ntrip-load drel" >&2; exit 2; }
done
command -v haproxy >/dev/null || { echo "run.sh: haproxy is not installed (apt-get install haproxy)" >&2; exit 2; }

user=load
key=LoadKey1
port=2101 # every program has a namespace, and so a port space, of its own
net=10.231.1
prefix="cvb$$-"
. "$root/bench/ntrip-load/common.sh"
begin_run
made=()
at_end='for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done'

# The network: a bridge in "switch", one veth to it from each host.
declare -A addr=([lb]=$net.5 [origin]=$net.11 [edge]=$net.21 [local]=$net.31)
ip netns add "${prefix}switch"; made+=("${prefix}switch")
ip -n "${prefix}switch" link add br0 type bridge
ip -n "${prefix}switch" link set br0 up
for host in lb origin edge local; do
  ns=$prefix$host
  ip netns add "$ns"; made+=("$ns")
  ip -n "${prefix}switch" link add "v$host" type veth peer name eth0 netns "$ns"
  ip -n "${prefix}switch" link set "v$host" master br0 up
  ip -n "$ns" addr add "${addr[$host]}/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
done

# Waits up to 20 s for port $2 in namespace $1; fails early when process $3 has ended.
wait_port() {
  for _ in $(seq 200); do
    ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q . && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# A caster (and its collector) in namespace $1 with caster.ini text $2.
declare -A pid
start_caster() {
  local host=$1 home="$tmp/$1"
  mkdir -p "$home"
  printf '00001 %s %s 0 00000000 00000 000 topology OK\r\n' "$user" "$key" >"$home/lic.dat"
  printf 'server=127.0.0.1\r\nport=2110\r\nmlogd_ip=127.0.0.1\r\n' >"$home/mlog.conf"
  printf '%s' "$2" >"$home/caster.ini"
  ip netns exec "$prefix$host" "$drel" --home "$home" console >"$home/drel.log" 2>&1 &
  started+=($!)
  wait_port "$prefix$host" 2110 $! || { echo "run.sh: drel did not start on $host" >&2; exit 1; }
  (cd "$home" && exec ip netns exec "$prefix$host" "$caster" --home "$home" --port $port --no-console \
     --metrics-port 0) >"$home/caster.log" 2>&1 &
  pid[$host]=$!
  started=("${pid[$host]}" "${started[@]}")
  wait_port "$prefix$host" $port "${pid[$host]}" || {
    echo "run.sh: the caster on $host did not start:" >&2; tail -n 20 "$home/caster.log" >&2; exit 1; }
}
printf -v network '[NETWORK]\r\nPROXYFROM=%s\r\n' "${addr[lb]}"
# The edge logs in to the origin with the stations' account (an account's mountpoints are its
# own) and fetches its table every second, so the stations' mountpoints are soon listed; its
# relays stop 5 s after a round's rovers left, so no round pays for the one before.
printf -v edge '[EDGE]\r\nORIGINS=%s:%d\r\nUSER=%s\r\nKEY=%s\r\nTABLEREFRESH=1\r\nLINGER=5\r\n' \
  "${addr[origin]}" $port "$user" "$key"
start_caster origin "$network"
start_caster edge "$edge$network"
start_caster local "$network"

# HAProxy with the shipped configuration: uploads to $1, rovers to $2.
haproxy_pid=""
start_haproxy() {
  if [ -n "$haproxy_pid" ]; then kill -TERM "$haproxy_pid"; wait "$haproxy_pid" 2>/dev/null || true; fi
  CORVANE_NTRIP_BIND=":$port" CORVANE_ORIGIN1="${addr[$1]}:$port" CORVANE_ORIGIN2="${addr[$1]}:$port" \
    CORVANE_EDGE1="${addr[$2]}:$port" CORVANE_EDGE2="${addr[$2]}:$port" \
    ip netns exec "${prefix}lb" haproxy -db -f "$root/packaging/topology/haproxy.cfg" >"$tmp/haproxy-$2.log" 2>&1 &
  haproxy_pid=$!
  started=("$haproxy_pid" "${started[@]}")
  wait_port "${prefix}lb" $port "$haproxy_pid" || { echo "run.sh: haproxy did not start" >&2; cat "$tmp/haproxy-$2.log" >&2; exit 1; }
}

# One side: the load through HAProxy. The caster's CPU per GB comes from the tool (the measured
# window); HAProxy's is scaled from it by their CPU ticks over the whole run, and its share is of
# the ticks of every program on the path (HAProxy, the serving caster and, for the edge, the origin).
run_side() { # label, serving host, client delay, mountpoint pattern, more tool options
  local label=$1 host=$2 procs
  procs=("$haproxy_pid" "${pid[$host]}")
  [ "$host" = edge ] && procs+=("${pid[origin]}")
  local before=() after=()
  for p in "${procs[@]}"; do before+=("$(cpu_ticks "$p")"); done
  ip netns exec "${prefix}lb" "$tool" --port $port --pid "${pid[$host]}" --user "$user" --password "$key" \
    --source-password "$user@$key" --sources "$mounts" --clients "$rovers" --rate 1 --duration "$duration" \
    --warmup 2 --login-timeout 60 --client-delay "$3" --mount "$4" --label "$label" --summary "$tmp/summary-$label" $5
  for p in "${procs[@]}"; do after+=("$(cpu_ticks "$p")"); done
  local i total=0
  for i in "${!procs[@]}"; do total=$((total + after[i] - before[i])); done
  echo "haproxy_ticks $((after[0] - before[0]))" >>"$tmp/summary-$label"
  echo "caster_ticks $((after[1] - before[1]))" >>"$tmp/summary-$label"
  echo "path_ticks $total" >>"$tmp/summary-$label"
}

echo "run.sh: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
# The sides take turns, so that other work on the machine weighs on both alike. Each round has
# mountpoints of its own (a relay of the round before may still linger on the edge).
header=""
for ((r = 1; r <= rounds; r++)); do
  start_haproxy origin edge
  # The rovers wait for the edge's next look at the origin's table; each mountpoint's first rover
  # starts its relay.
  run_side "edge$r" edge 3 "R${r}E%03d" "$header"
  header=--no-header
  start_haproxy local local
  run_side "local$r" local 0 "R${r}L%03d" "$header"
done
echo "run.sh: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"

# The sum of key $2 over the rounds of side $1.
total() { cat "$tmp"/summary-"$1"* | awk -v k="$2" '$1 == k { s += $2 } END { print s + 0 }'; }
echo
echo "| $mounts mountpoints x $rovers rovers, 1 KB/s each, $rounds rounds | exact | delivered GB | caster CPU s/GB | HAProxy CPU s/GB | HAProxy share of the path's CPU |"
echo "|---|--:|--:|--:|--:|--:|"
for side in edge local; do
  awk -v s="$side" -v e="$(total "$side" exact)" -v n="$(total "$side" clients)" -v b="$(total "$side" delivered_bytes)" \
      -v cpu="$(total "$side" cpu_s)" -v h="$(total "$side" haproxy_ticks)" -v c="$(total "$side" caster_ticks)" \
      -v t="$(total "$side" path_ticks)" \
      'BEGIN { gb = b / 1e9; pg = gb > 0 ? cpu / gb : 0
               printf "| %s | %s of %s | %.3f | %.2f | %s | %s |\n", s, e, n, gb, pg,
               (c > 0 && pg > 0) ? sprintf("%.1f", pg * h / c) : "-", (t > 0) ? sprintf("%.0f %%", 100 * h / t) : "-" }'
done
awk -v ec="$(total edge cpu_s)" -v eb="$(total edge delivered_bytes)" -v lc="$(total local cpu_s)" \
    -v lb="$(total local delivered_bytes)" -v n="$((mounts * rovers))" -v d="$((duration * rounds))" \
  'BEGIN { e = eb > 0 ? ec / (eb / 1e9) : 0; l = lb > 0 ? lc / (lb / 1e9) : 0
           if (l > 0) printf "\nedge / local caster, CPU s per GB: %.2f\n", e / l
           if (ec > 0) printf "rovers per edge core (1 KB/s each): %.0f\n", n / (ec / d)
           printf "edge cores per Gbit/s delivered: %.2f\n", e * 0.125 }'
