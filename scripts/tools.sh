#!/usr/bin/env bash
# Installs the pinned Node.js tools of tools/package-lock.json (browser driver, API linter) into
# tools/node_modules, once; no browser is downloaded (Debian's chromium is used).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tools="$root/tools"
if [ ! -f "$tools/node_modules/.installed" ] || [ "$tools/package-lock.json" -nt "$tools/node_modules/.installed" ]; then
  (cd "$tools" && npm_config_update_notifier=false PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
     npm ci --no-audit --no-fund --loglevel=error >&2)
  touch "$tools/node_modules/.installed"
fi
echo "$tools/node_modules"
