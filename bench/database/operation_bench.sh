#!/usr/bin/env bash
# Runs operation_bench with the client and the server pinned to one core, so that the figures
# do not depend on where the scheduler wakes the threads. Starts the benchmark wire server
# (default) or uses whatever already listens on 127.0.0.1:27017 (SERVER=running, e.g.
# jongodb started with `taskset -c CORE scripts/jongodb.sh start`). Needs port 27017: run it in
# a network namespace of its own.
#
#   bench/database/operation_bench.sh [BUILD_DIR] [ROUNDS] [CORE]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$root/build/bench}"
rounds="${2:-5000}"
core="${3:-0}"

if [ "${SERVER:-wire}" = wire ]; then
  taskset -c "$core" "$build/bench/wire_server/wire_server" 27017 >/dev/null 2>&1 &
  server=$!
  trap 'kill "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/27017) 2>/dev/null && break
    sleep 0.1
  done
fi
taskset -c "$core" "$build/bench/database/operation_bench" "$rounds"
