#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the log collector and the
# caster on the local home directory ./home (collector on 127.0.0.1:2110, caster on port 2101,
# operator console on http://127.0.0.1:2180/). The first run sets a random console password and
# prints it. Stop both with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
home="$PWD/home"
mkdir -p "$home"
[ -f "$home/mlog.conf" ] || printf "server=127.0.0.1\nport=2110\n" > "$home/mlog.conf"
bin=build/release
caster="$PWD/$bin/caster/app/CorvaneNtripCaster"
if [ ! -f "$home/console.pwd" ]; then
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s\n' "$password" | "$caster" --home "$home" --set-console-password
  echo "first-run console password: $password"
fi
"$bin/collector/drel" --home "$home" console &
drel_pid=$!
trap 'kill $drel_pid $caster_pid 2>/dev/null; wait' INT TERM EXIT
sleep 0.5
(cd "$home" && exec "$caster" --home "$home" --port 2101) &
caster_pid=$!
echo "collector pid $drel_pid, caster pid $caster_pid; home $home"
echo "operator console: http://127.0.0.1:2180/ (the caster prints its address when it is up)"
wait $caster_pid
