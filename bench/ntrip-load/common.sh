# Shell functions shared by the ntrip-load scripts (sourced, not run).

# True while something listens on TCP port $1.
listening() { ss -Hltn "sport = :$1" | grep -q .; }

# Waits up to 10 s for port $1 to listen; fails early when process $2 has ended.
wait_listening() { # port pid
  for _ in $(seq 100); do
    listening "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A run's temporary directory ($tmp) and the processes it started ($started): at exit they are
# stopped in the order of the array (put a process before the ones it needs), then the command
# in $at_end runs (if set), then $tmp goes. Also raises the descriptor limit to the hard one:
# every rover is a socket in the caster and in the tool, and both inherit it.
begin_run() {
  tmp=$(mktemp -d)
  started=()
  at_end=""
  trap end_run EXIT
  trap 'exit 130' INT TERM
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}
end_run() {
  local rc=$?
  for pid in "${started[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$at_end" ]; then eval "$at_end" || true; fi
  rm -rf "$tmp"
  exit "$rc"
}

# A caster home for the load tool: the account (index, user, the account key as a hand-made key
# field, tick, no expiry, no client limit, no mountpoint limit, description) and mlog.conf, one
# file for both the log library (sends to server:port) and the collector (listens on
# mlogd_ip:port).
write_load_home() { # home user key log_port
  mkdir -p "$1"
  printf '00001 %s %s 0 00000000 00000 000 ntrip-load OK\r\n' "$2" "$3" >"$1/lic.dat"
  printf 'server=127.0.0.1\r\nport=%d\r\nmlogd_ip=127.0.0.1\r\n' "$4" >"$1/mlog.conf"
}

# Starts the collector for home on log_port (added to $started) and waits for it to listen.
start_drel() { # drel home log_port output
  "$1" --home "$2" console >"$4" 2>&1 &
  started+=("$!")
  wait_listening "$3" "$!" || { echo "$(basename "$0"): drel did not start:" >&2; cat "$4" >&2; exit 1; }
}
