#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the log collector and the
# caster on the local home directory ./home (collector on 127.0.0.1:2110, caster on port 2101).
# Stop both with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
home="$PWD/home"
mkdir -p "$home"
[ -f "$home/mlog.conf" ] || printf "server=127.0.0.1\nport=2110\n" > "$home/mlog.conf"
bin=build/release
"$bin/collector/drel" --home "$home" console &
drel_pid=$!
trap 'kill $drel_pid $caster_pid 2>/dev/null; wait' INT TERM EXIT
sleep 0.5
(cd "$home" && exec "$OLDPWD/$bin/caster/app/CorvaneNtripCaster" --home "$home" --port 2101) &
caster_pid=$!
echo "collector pid $drel_pid, caster pid $caster_pid; home $home"
wait $caster_pid
