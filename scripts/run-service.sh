#!/usr/bin/env bash
# Builds and runs the service on port 8080. When no database listens on 127.0.0.1:27017, an
# in-memory stand-in is started there first (its data is lost when this script ends).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" plain

if ! (exec 3<>/dev/tcp/127.0.0.1/27017) 2>/dev/null; then
  echo "No database on 127.0.0.1:27017: starting an in-memory stand-in there; its data is lost at exit." >&2
  # Installed first: on a fresh machine the download takes longer than the wait below.
  "$root/scripts/jongodb.sh" install >/dev/null
  "$root/scripts/jongodb.sh" start >/dev/null &
  standin=$!
  trap 'kill $standin 2>/dev/null' EXIT
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/27017) 2>/dev/null && break
    sleep 0.1
  done
fi
"$root/build/plain/src/product-catalog-server"
