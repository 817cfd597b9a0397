#!/usr/bin/env bash
# The in-memory MongoDB-compatible stand-in used when no real server is at hand.
#   scripts/jongodb.sh install   installs it into .cache/jongodb and prints its binary's path
#   scripts/jongodb.sh start     starts it on 127.0.0.1:27017 in the foreground
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache/jongodb"
package="@jongodb/memory-server-bin-linux-x64-gnu"
version="0.1.6"
binary="$cache/node_modules/$package/bin/jongodb"

install() {
  if [ ! -x "$binary" ]; then
    mkdir -p "$cache"
    (cd "$cache" && npm install --silent --no-audit --no-fund --no-save --prefix "$cache" "$package@$version" >&2)
  fi
  echo "$binary"
}

case "${1:-}" in
  install) install ;;
  start) exec "$(install)" --host=127.0.0.1 --port=27017 ;;
  *) echo "usage: $0 install|start" >&2; exit 2 ;;
esac
