#!/usr/bin/env bash
# Loads the five endpoints with wrk over kept-alive connections and prints, per endpoint and
# connection count, requests per second, the 99th percentile latency and the server's CPU time
# per request (user plus system, from /proc/PID/stat). Baseline figures, not a test.
#
# The reference row is an answer that touches no database (a get without `id`: 400 from the
# handler's first check), measured in the same run: the "vs ref" column divides each
# endpoint's requests per second by it, which stays comparable on a busy machine where the
# absolute figures do not.
#
#   bench/endpoints.sh                 short runs (3 s per point) at 1, 16 and 64 connections
#   DURATION=10s CONNECTIONS="1 64" SERVICE_BINARY=build/asan/src/product-catalog-server \
#     bench/endpoints.sh
#
# It starts its own server on port 8080 (which must be free) against whatever database listens
# on 127.0.0.1:27017, starting the in-memory stand-in there first when nothing does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary="${SERVICE_BINARY:-$root/build/plain/src/product-catalog-server}"
duration="${DURATION:-3s}"
connections="${CONNECTIONS:-1 16 64}"
base="http://127.0.0.1:8080"
run="bench$(date +%s)$$"

command -v wrk >/dev/null || { echo "wrk is missing: scripts/setup.sh installs it" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is missing: scripts/setup.sh installs it" >&2; exit 1; }
[ -x "$binary" ] || { echo "build the server first: $binary" >&2; exit 1; }

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_listening() {
  for _ in $(seq 200); do listening "$1" && return 0; sleep 0.1; done
  return 1
}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if listening 8080; then echo "port 8080 is taken" >&2; exit 1; fi
if ! listening 27017; then
  echo "No database on 127.0.0.1:27017: starting the in-memory stand-in." >&2
  "$root/scripts/jongodb.sh" start >/dev/null 2>&1 &
  pids+=($!)
  wait_listening 27017 || { echo "the stand-in did not start" >&2; exit 1; }
fi
"$binary" >"$work/server.out" 2>"$work/server.err" &
server=$!
pids+=("$server")
wait_listening 8080 || { echo "the server did not start:" >&2; cat "$work/server.err" >&2; exit 1; }

body='{"name":"Bench lamp","brand":"Acme","price":19.5,"description":"A lamp for the benchmark","stock":42}'

create_one() {  # prints the new product's id
  curl -sf -X POST "$base/create?collection=$1" -d "$body" | grep -o '"id":"[0-9a-f]*"' | cut -d'"' -f4
}

# One wrk script per endpoint. Each prints a RESULT line: requests, seconds, p99 (us), the
# number of answers that were not 2xx, and the number of socket errors.
common_done='
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %.3f %d %d %d\n", summary.requests, summary.duration / 1e6,
    latency:percentile(99), e.status, e.connect + e.read + e.write + e.timeout))
end
'
write_script() {  # name, lua body
  printf '%s\n%s' "$2" "$common_done" >"$work/$1.lua"
}

get_id=$(create_one "${run}_get")
update_id=$(create_one "${run}_update")
for _ in $(seq 100); do create_one "${run}_list" >/dev/null; done
delete_ids=()
for _ in $(seq 300); do delete_ids+=("$(create_one "${run}_delete")"); done

# Creates spread over 100 collections so that no collection grows past a few hundred products.
write_script create "
wrk.method = 'POST'
wrk.body = '$body'
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, '/create?collection=${run}_create' .. (n % 100))
end"
write_script reference "wrk.path = '/get?collection=${run}_get'"
write_script get "wrk.path = '/get?id=$get_id&collection=${run}_get'"
write_script list "wrk.path = '/products?collection=${run}_list'"
write_script update "
wrk.method = 'PUT'
wrk.path = '/update?id=$update_id&collection=${run}_update'
wrk.body = '$body'"
# The first 300 deletes across all runs remove a product; later ones match nothing (still 204,
# still one delete command each).
{
  echo "local ids = {"
  for id in "${delete_ids[@]}"; do echo "  '$id',"; done
  echo "}"
  echo "wrk.method = 'DELETE'"
  echo "local n = 0"
  echo "request = function()"
  echo "  n = n + 1"
  echo "  return wrk.format(nil, '/delete?collection=${run}_delete&id=' .. ids[(n - 1) % #ids + 1])"
  echo "end"
} >"$work/delete.body"
write_script delete "$(cat "$work/delete.body")"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server/stat"; }

printf '%-9s %5s %12s %8s %10s %16s %8s\n' endpoint conns "requests/s" "vs ref" "p99 (ms)" \
  "CPU us/request" errors
for c in $connections; do
  threads=$((c < 2 ? 1 : 2))
  reference_rate=0
  for endpoint in reference create get list update delete; do
    before=$(cpu_ticks)
    result=$(wrk -t"$threads" -c"$c" -d"$duration" -s "$work/$endpoint.lua" "$base" | grep '^RESULT')
    after=$(cpu_ticks)
    read -r _ requests seconds p99 status_errors socket_errors <<<"$result"
    # The reference is answered 400 by design; elsewhere any non-2xx answer is an error.
    errors=$socket_errors
    rate=$(awk -v r="$requests" -v s="$seconds" 'BEGIN { printf "%.1f", r / s }')
    if [ "$endpoint" = reference ]; then
      reference_rate=$rate
    else
      errors=$((errors + status_errors))
    fi
    awk -v e="$endpoint" -v c="$c" -v r="$requests" -v rate="$rate" -v ref="$reference_rate" \
        -v p="$p99" -v err="$errors" -v dt=$((after - before)) -v hz="$ticks" 'BEGIN {
      printf "%-9s %5d %12.0f %8.3f %10.2f %16.1f %8d\n", e, c, rate, rate / ref, p / 1000,
             (r > 0 ? dt * 1e6 / hz / r : 0), err }'
  done
done
