#!/usr/bin/env bash
# Installs what the browser tests of the operator console need, when missing: Debian's chromium
# and playwright-core from npm (the library only: it drives /usr/bin/chromium and downloads no
# browser). Called by scripts/test.sh; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v chromium >/dev/null || ! command -v npm >/dev/null; then
  missing=()
  command -v chromium >/dev/null || missing+=(chromium)
  command -v npm >/dev/null || missing+=(nodejs npm)
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
dir=tests/browser-console
if [ ! -f "$dir/node_modules/playwright-core/package.json" ]; then
  echo "installing playwright-core into $dir"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
