#!/usr/bin/env bash
# Soak of the real service against jongodb: 1,000 kept-alive clients with mixed requests
# (create, get, list, pre-flight) for DURATION seconds (600 by default), sampling the service's
# resident memory and threads every 10 s. Prints the samples, wrk's error counts and latency
# percentiles (p99 among them).
#
# Usage: ip netns exec NAME bench/service/soak.sh [seconds]
set -euo pipefail
ulimit -n 20000
duration="${1:-600}"
source "$(dirname "$0")/service_host.sh"
start_host

made=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"name":"Kettle","brand":"Boil","price":30,"description":"steel","stock":7}' \
  'http://127.0.0.1:8080/create?collection=soak')
export SOAK_ID
SOAK_ID=$(sed -E 's/.*"id":"([0-9a-f]{24})".*/\1/' <<<"$made")

sample() {
  local start=$SECONDS
  while kill -0 "$service_pid" 2>/dev/null; do
    printf '%6ds  rss %8.1f MB  threads %5d\n' $((SECONDS - start)) \
      "$(awk '/^VmRSS:/ {print $2 / 1024}' "/proc/$service_pid/status")" \
      "$(awk '/^Threads:/ {print $2}' "/proc/$service_pid/status")"
    sleep 10
  done
}
sample &
sampler=$!
wrk -t2 -c1000 -d"${duration}s" --latency -s "$root/bench/service/soak.lua" http://127.0.0.1:8080 | tee "$work/wrk.txt"
kill "$sampler"
errors=$(awk '/Non-2xx/ {print $NF} /Socket errors/ {print}' "$work/wrk.txt")
echo "errors: ${errors:-none}"
