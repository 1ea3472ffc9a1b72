#!/usr/bin/env bash
# Follows the README's "Quick start" (run from the tree) in a temporary directory: add an
# account with corvane-account, start the collector and the caster as scripts/run.sh does, feed
# a source with str2str from tests/data, receive it with str2str as a rover (NTRIP 1.0) and with
# curl (NTRIP 2.0). The README's fixed ports 2101 and 2110 become ports the kernel chooses here
# (port 0; the programs report what they bound), and build/release the build tree under test.
#   quickstart_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/corvane-quickstart-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "--- $f"; tail -20 "$f"; done >&2; exit 1; }
for tool in str2str curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
# Waits until file exists and holds a line matching the extended regex; prints that line.
wait_line() {
  for _ in $(seq 1 300); do
    grep -Em1 "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
caster=$(ls "$build"/caster/*/CorvaneNtripCaster | head -1)
account=$build/caster/accounttool/corvane-account
cd "$work"

# README: mkdir -p home
mkdir -p home
# README: key=$(build/release/caster/accounttool/corvane-account --home home add alice | awk '$1 == "key" { print $2 }')
key=$("$account" --home home add alice | awk '$1 == "key" { print $2 }')
[[ "$key" =~ ^[A-Za-z0-9]{8}$ ]] || fail "no key from corvane-account: '$key'"
"$account" --home home list | grep -q "^00001 *alice *$key " || fail "the account is not listed"

# README: scripts/run.sh (collector and caster on ./home, as that script starts them)
printf "port=0\n" > home/mlog.conf
"$build/collector/drel" --home "$work/home" console > drel.log 2>&1 &
pids+=($!)
log_port=$(wait_line home/var/run/mlogd.port '^[0-9]+$') || fail "the collector did not start"
printf "server=127.0.0.1\nport=%s\n" "$log_port" > home/mlog.conf
(cd home && exec "$caster" --home "$work/home" --port 0) > caster.log 2>&1 &
pids+=($!)
caster_port=$(wait_line home/ports '^ntrip=[0-9]+$') || fail "the caster did not start"
caster_port=${caster_port#ntrip=}
grep -q "listening on port $caster_port" caster.log || fail "the caster did not report its port on stderr"

# README: while sleep 1; do cat tests/data/uscl00chl0_all_types_1epoch.rtcm3; done |
#           str2str -out ntrips://:alice@$key@127.0.0.1:2101/TEST01 &
setsid bash -c "while sleep 1; do cat '$src/tests/data/uscl00chl0_all_types_1epoch.rtcm3'; done |
                str2str -out 'ntrips://:alice@$key@127.0.0.1:$caster_port/TEST01'" > source.log 2>&1 &
source_group=$!
pids+=("-$source_group")

for _ in $(seq 1 200); do
  grep -q "/TEST01" source.log && break
  sleep 0.1
done
grep -q "/TEST01" source.log || fail "the source did not mount TEST01"

# README: timeout 10 str2str -in ntrip://alice:$key@127.0.0.1:2101/TEST01 -out file://rover.rtcm3
epoch=$(stat -c %s "$src/tests/data/uscl00chl0_all_types_1epoch.rtcm3")
got=0
for _ in 1 2 3; do
  timeout 6 str2str -in "ntrip://alice:$key@127.0.0.1:$caster_port/TEST01" -out file://rover.rtcm3 \
    > rover.log 2>&1 || true
  got=$(stat -c %s rover.rtcm3 2>/dev/null || echo 0)
  [ "$got" -ge $((2 * epoch)) ] && break
done
[ "$got" -ge $((2 * epoch)) ] || fail "the rover received $got bytes, expected at least two epochs"
[ "$(head -c 1 rover.rtcm3 | od -An -tx1 | tr -d ' ')" = d3 ] || fail "the rover's stream does not start with an RTCM 3 frame"

# README: curl -s --max-time 5 -A "NTRIP curl" -H "Ntrip-Version: Ntrip/2.0" -u "alice:$key" http://127.0.0.1:2101/TEST01 -o rover2.rtcm3
curl -sv --max-time 5 -A "NTRIP curl" -H "Ntrip-Version: Ntrip/2.0" -u "alice:$key" "http://127.0.0.1:$caster_port/TEST01" 2>curl.log \
  -o rover2.rtcm3 || true
got2=$(stat -c %s rover2.rtcm3 2>/dev/null || echo 0)
[ "$got2" -ge "$epoch" ] || fail "the NTRIP 2.0 rover received $got2 bytes"

# README: curl -s "http://127.0.0.1:2101/Ntrip.html?usr=alice&pwd=$key"
curl -s --max-time 5 "http://127.0.0.1:$caster_port/Ntrip.html?usr=alice&pwd=$key" -o status.html || true
grep -q "TEST01" status.html || fail "the status page does not show TEST01"

echo "quick start: account $key, rover received $got bytes (NTRIP 1.0) and $got2 bytes (NTRIP 2.0); status page shown"
