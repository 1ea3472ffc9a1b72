#!/usr/bin/env bash
# What TLS costs the caster: workload W1 (100 mountpoints x 100 clients, one 1000-byte frame per
# second each) twice against one CorvaneNtripCaster, first with the clients on its plain port,
# then with them on its TLS port (the sources upload plain both times), and the caster's CPU
# seconds per GB delivered of both runs and their ratio. The certificate (EC P-256, self-signed)
# is made by openssl in the caster's temporary home.
#
# usage: tls_ratio.sh [--build DIR] [--duration SEC] [--scale F] [--port P]
#   --build DIR     release build directory [build/release]
#   --duration SEC  measured seconds of each run [60]
#   --scale F       multiplies the 100 clients per mountpoint (0.1 for a quick pass) [1]
#   --port P        the caster's plain port; P + 1 the collector, P + 2 the TLS port [23400]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build/release"
duration=60
scale=1
port=23400

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "tls_ratio.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ "$duration" =~ ^[0-9]+$ && "$duration" -ge 1 && "$port" =~ ^[0-9]+$ && "$port" -ge 1024 && "$port" -le 65000 ]] || {
  echo "tls_ratio.sh: --duration and --port take whole numbers (port 1024..65000)" >&2; exit 2; }
[[ "$scale" =~ ^[0-9]*\.?[0-9]+$ ]] || { echo "tls_ratio.sh: --scale takes a positive number" >&2; exit 2; }
build=$(cd "$build" 2>/dev/null && pwd) || { echo "tls_ratio.sh: no build directory" >&2; exit 2; }
tool="$build/bench/ntrip-load/ntrip-load"
caster="$build/caster/app/CorvaneNtripCaster"
drel="$build/collector/drel"
for f in "$tool" "$caster" "$drel"; do
  [ -x "$f" ] || {
    echo "tls_ratio.sh: no $f; build it: ninja -C $build CorvaneNtripCaster ntrip-load drel" >&2; exit 2; }
done
command -v openssl >/dev/null || { echo "tls_ratio.sh: openssl is not installed" >&2; exit 2; }

log_port=$((port + 1))
tls_port=$((port + 2))
user=load
key=LoadKey1
. "$root/bench/ntrip-load/common.sh"
begin_run
home="$tmp/home"
for p in $port $log_port $tls_port; do
  if listening "$p"; then echo "tls_ratio.sh: port $p is in use; choose another --port" >&2; exit 2; fi
done

write_load_home "$home" "$user" "$key" "$log_port"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$home/tls.key" -out "$home/tls.crt" 2>/dev/null
printf '[TLS]\r\nPORT=%d\r\nCERT=tls.crt\r\nKEY=tls.key\r\n' "$tls_port" >"$home/caster.ini"

start_drel "$drel" "$home" "$log_port" "$tmp/drel.log"

(cd "$home" && exec "$caster" --home "$home" --port "$port") >"$tmp/caster.log" 2>&1 &
caster_pid=$!
started=("$caster_pid" "${started[@]}") # stopped before the collector
wait_listening "$port" "$caster_pid" && wait_listening "$tls_port" "$caster_pid" || {
  echo "tls_ratio.sh: CorvaneNtripCaster did not start with its TLS port:" >&2; cat "$tmp/caster.log" >&2; exit 1; }

clients=$(awk -v f="$scale" 'BEGIN { v = int(100 * f + 0.5); print (v < 1 ? 1 : v) }')
common=(--pid "$caster_pid" --user "$user" --password "$key" --source-password "$user@$key"
        --sources 100 --clients "$clients" --rate 1 --duration "$duration" --warmup 2)
echo "tls_ratio.sh: $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
"$tool" --port "$port" "${common[@]}" --mount 'PLAIN%03d' --label "w1 plain" --summary "$tmp/plain"
"$tool" --port "$tls_port" --source-port "$port" --tls "${common[@]}" --mount 'TLS%03d' --label "w1 tls" \
  --summary "$tmp/tls" --no-header
kill -0 "$caster_pid" 2>/dev/null || { echo "tls_ratio.sh: the caster ended:" >&2; tail -n 20 "$tmp/caster.log" >&2; exit 1; }

value() { [ -f "$1" ] && awk -v k="$2" '$1 == k { print $2 }' "$1" || true; }
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b + 0 > 0) printf "%.2f", a / b; else print "-" }'
}
echo
echo "tls_ratio.sh: load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
echo "| W1, $clients clients x 100 mountpoints | exact | CPU s/GB | p99 latency ms |"
echo "|---|--:|--:|--:|"
for side in plain tls; do
  echo "| $side | $(value "$tmp/$side" exact) of $(value "$tmp/$side" clients) | $(value "$tmp/$side" cpu_s_per_gb)" \
       "| $(value "$tmp/$side" p99_ms) |"
done
echo "| tls / plain | | $(ratio "$(value "$tmp/tls" cpu_s_per_gb)" "$(value "$tmp/plain" cpu_s_per_gb)")" \
     "| $(ratio "$(value "$tmp/tls" p99_ms)" "$(value "$tmp/plain" p99_ms)") |"
