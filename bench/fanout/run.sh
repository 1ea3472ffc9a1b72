#!/bin/sh
# The fan-out bench in one command: bench/fanout/run.sh [BUILD_DIR] [bench_fanout options]
# (default build/release). 5000 receivers need about 5000 descriptors in each of the two
# processes, so the open-file limit is raised to the hard limit first.
set -e
dir=${1:-build/release}
[ $# -gt 0 ] && shift
hard=$(ulimit -Hn)
ulimit -n "$hard"
if [ "$hard" != unlimited ] && [ "$hard" -lt 12000 ]; then
    echo "run.sh: the open-file hard limit is $hard; 5000 receivers need about 12000" >&2
fi
exec "$dir/bench/fanout/bench_fanout" "$@"
