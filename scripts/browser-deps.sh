#!/usr/bin/env bash
# Installs what the browser tests need, when missing: Debian's chromium (scripts/deps.sh), node
# and npm, and playwright-core from npm into each browser test folder from its lock file (the
# library only: it drives /usr/bin/chromium and downloads no browser). Called by
# scripts/test.sh; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/browser tests/browser-console; do
  if [ ! -f "$dir/node_modules/playwright-core/package.json" ]; then
    echo "installing playwright-core into $dir"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  fi
done
