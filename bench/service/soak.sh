#!/usr/bin/env bash
# Soak of the real service against jongodb: 1,000 kept-alive clients with mixed requests (see
# soak.lua: mostly gets, lists of a small collection, updates, pre-flights, and creates
# balanced by deletes, so that no collection grows) for DURATION seconds (600 by default),
# sampling the service's resident memory and threads every 10 s. Prints the samples, the
# answers by status, wrk's socket errors and latency percentiles (p99 among them). wrk waits
# 10 s for an answer, past the service's 5-second database deadline, so a slow database shows
# as a 500 or a long latency, not as a client time-out.
#
# Usage: ip netns exec NAME bench/service/soak.sh [seconds]
set -euo pipefail
ulimit -n 20000
duration="${1:-600}"
source "$(dirname "$0")/service_host.sh"
start_host

product='{"name":"Kettle","brand":"Boil","price":30,"description":"steel","stock":7}'
create() {  # collection; prints the new product's id
  curl -sf -X POST -H 'Content-Type: application/json' -d "$product" \
    "http://127.0.0.1:8080/create?collection=$1" | sed -E 's/.*"id":"([0-9a-f]{24})".*/\1/'
}
export SOAK_ID
SOAK_ID=$(create soak)
for _ in $(seq 20); do create soak_list >/dev/null; done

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
wrk -t2 -c1000 -d"${duration}s" --timeout 10s --latency -s "$root/bench/service/soak.lua" \
  http://127.0.0.1:8080 | tee "$work/wrk.txt"
kill "$sampler"
left=$(curl -s 'http://127.0.0.1:8080/products?collection=soak_churn' | grep -o '"id"' | wc -l)
echo "products left in the churn collection: $left"
