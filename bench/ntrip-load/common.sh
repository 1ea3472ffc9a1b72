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
