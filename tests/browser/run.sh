#!/usr/bin/env bash
# The browser test as ctest runs it: installs playwright-core from the lock file when
# node_modules is missing (it brings no browser; Debian's chromium is used), then runs node's
# test runner. A missing node, npm or chromium fails the test when CORVANE_BROWSER_REQUIRED=1
# (the debug preset, so CI) and skips it (exit 77) otherwise.
set -euo pipefail
cd "$(dirname "$0")"
chromium="${CORVANE_CHROMIUM:-/usr/bin/chromium}"
missing=()
command -v node >/dev/null || missing+=(node)
[ -d node_modules/playwright-core ] || command -v npm >/dev/null || missing+=(npm)
[ -x "$chromium" ] || missing+=("$chromium")
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${CORVANE_BROWSER_REQUIRED:-0}" = 1 ]; then
    echo "browser test: missing ${missing[*]} (scripts/deps.sh installs them)" >&2
    exit 1
  fi
  echo "browser test SKIPPED: missing ${missing[*]} (configure with -DCORVANE_BROWSER_TESTS=ON to make this a failure)"
  exit 77
fi
if [ ! -d node_modules/playwright-core ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
exec node --test status_page.test.mjs
