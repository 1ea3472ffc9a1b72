#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   debug (g++, -Werror): all tests;  asan: address+undefined sanitizers, all but "slow";
#   tsan: the thread-sanitizer tests (label tsan);  fuzz: clang libFuzzer smoke runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# playwright-core for the browser test, from its lock file (no browser download: Debian's chromium).
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
for preset in debug asan tsan fuzz; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
