#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   debug (g++, -Werror): all tests;  asan: address+undefined sanitizers, all but "slow";
#   tsan: the thread-sanitizer tests (label tsan);  fuzz: clang libFuzzer smoke runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/browser-deps.sh
for preset in debug asan tsan fuzz; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
