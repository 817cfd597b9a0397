#!/usr/bin/env bash
# This service and the Node peer (Express and the official Node driver, ../shared/peers/
# node-express) side by side, in one go: the pre-flight and the five endpoints under wrk over
# kept-alive connections, against the benchmark wire server (bench/wire_server) and against
# jongodb. One table: requests per second, 99th percentile latency and server CPU time per
# request (user plus system, from /proc/PID/stat) for each, and our throughput as a multiple of
# the peer's. Figures, not a test.
#
#   bench/endpoints.sh                          3 s per point, 16 and 256 connections
#   DURATION=10s CONNECTIONS="16" DATABASES="stand-in" bench/endpoints.sh
#   COMPARE=metrics bench/endpoints.sh          this service alone, metrics listener off and on
#   COMPARE=binaries BASELINE_BINARY=old/product-catalog-server bench/endpoints.sh
#                                               an earlier build of this service against this one
#
# COMPARE=metrics runs this service without and with PRODUCT_CATALOG_METRICS_LISTEN (scraped
# once a second meanwhile), COMPARE=binaries runs BASELINE_BINARY ("before") and the service
# binary ("after"), in the order A, B, B, A for each database so that a drift of the machine
# weighs on both alike, and prints each endpoint's mean figures both ways.
#
# Needs ports 8080, 8081 and 27017 free (run it in a network namespace of its own on a shared
# machine), a benchmark build (BUILD_DIR, default build/bench: cmake -DBUILD_BENCHMARKS=ON) and
# npm for the peer, which is installed into .cache/node-peer on first use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build/bench}"
binary="${SERVICE_BINARY:-$build/src/product-catalog-server}"
wire_server="$build/bench/wire_server/wire_server"
duration="${DURATION:-3s}"
connections="${CONNECTIONS:-16 256}"
databases="${DATABASES:-stand-in jongodb}"
peer_source="${PEER_SOURCE:-$root/../shared/peers/node-express}"
peer_cache="$root/.cache/node-peer"
ours_port=8080
peer_port=8081

for tool in wrk curl node npm; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "build the server first: $binary" >&2; exit 1; }
[ -x "$wire_server" ] || { echo "build the benchmarks first: $wire_server" >&2; exit 1; }

install_peer() {
  if [ ! -d "$peer_cache/node_modules/express" ] || ! cmp -s "$peer_source/server.js" "$peer_cache/server.js"; then
    mkdir -p "$peer_cache"
    cp "$peer_source/package.json" "$peer_source/server.js" "$peer_cache/"
    (cd "$peer_cache" && npm install --silent --no-audit --no-fund --omit=dev >&2)
  fi
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_listening() {
  for _ in $(seq 300); do listening "$1" && return 0; sleep 0.1; done
  return 1
}

work=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

for port in $ours_port $peer_port 27017; do
  if listening "$port"; then echo "port $port is taken" >&2; exit 1; fi
done
if [ "${COMPARE:-}" = binaries ]; then
  [ -x "${BASELINE_BINARY:-}" ] || { echo "COMPARE=binaries needs BASELINE_BINARY, an executable" >&2; exit 1; }
fi
[ -n "${COMPARE:-}" ] || install_peer
ulimit -n 20000 2>/dev/null || true

body='{"name":"Bench lamp","brand":"Acme","price":19.5,"description":"A lamp for the benchmark","stock":42}'
# wrk prints one RESULT line: requests, seconds, p99 (us), non-2xx answers, socket errors.
common_done='
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %.3f %d %d %d\n", summary.requests, summary.duration / 1e6,
    latency:percentile(99), e.status, e.connect + e.read + e.write + e.timeout))
end
'

# Seeds one server's collections and writes its wrk scripts into $work/<server>/.
prepare() {  # server name, port
  local dir="$work/$1" base="http://127.0.0.1:$2" run="bench$(date +%s%N)"
  mkdir -p "$dir"
  create_one() {
    curl -sf -X POST "$base/create?collection=$1" -H 'Content-Type: application/json' -d "$body" |
      grep -o '"id":"[0-9a-f]*"' | cut -d'"' -f4
  }
  local get_id update_id
  get_id=$(create_one "${run}_get")
  update_id=$(create_one "${run}_update")
  for _ in $(seq 100); do create_one "${run}_list" >/dev/null; done
  local delete_ids=()
  for _ in $(seq 300); do delete_ids+=("$(create_one "${run}_delete")"); done

  script() { printf '%s\n%s' "$2" "$common_done" >"$dir/$1.lua"; }
  script pre-flight "
wrk.method = 'OPTIONS'
wrk.path = '/get?id=$get_id&collection=${run}_get'
wrk.headers['Origin'] = 'http://example.test'
wrk.headers['Access-Control-Request-Method'] = 'GET'"
  # Creates spread over 100 collections so that none grows past a few hundred products.
  script create "
wrk.method = 'POST'
wrk.body = '$body'
wrk.headers['Content-Type'] = 'application/json'
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, '/create?collection=${run}_create' .. (n % 100))
end"
  script get "wrk.path = '/get?id=$get_id&collection=${run}_get'"
  script list "wrk.path = '/products?collection=${run}_list'"
  script update "
wrk.method = 'PUT'
wrk.path = '/update?id=$update_id&collection=${run}_update'
wrk.body = '$body'
wrk.headers['Content-Type'] = 'application/json'"
  # The first 300 deletes remove a product; later ones match nothing (still one delete each).
  local ids
  ids=$(printf "'%s'," "${delete_ids[@]}")
  script delete "
local ids = { $ids }
wrk.method = 'DELETE'
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, '/delete?collection=${run}_delete&id=' .. ids[(n - 1) % #ids + 1])
end"
}

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Prints "rate p99_ms cpu_us errors" for one point.
measure() {  # server name, pid, port, endpoint, connections
  local threads=$(($5 < 2 ? 1 : 2)) before after result
  before=$(cpu_ticks "$2")
  result=$(wrk -t"$threads" -c"$5" -d"$duration" -s "$work/$1/$4.lua" "http://127.0.0.1:$3" |
    grep '^RESULT')
  after=$(cpu_ticks "$2")
  read -r _ requests seconds p99 status_errors socket_errors <<<"$result"
  awk -v r="$requests" -v s="$seconds" -v p="$p99" -v dt=$((after - before)) -v hz="$ticks" \
      -v err=$((status_errors + socket_errors)) 'BEGIN {
    printf "%.0f %.2f %.1f %d\n", r / s, p / 1000, (r > 0 ? dt * 1e6 / hz / r : 0), err }'
}

start_database() {
  case "$1" in
    stand-in) "$wire_server" >"$work/database.log" 2>&1 & ;;
    jongodb) "$root/scripts/jongodb.sh" start >"$work/database.log" 2>&1 & ;;
    *) echo "unknown database: $1" >&2; exit 2 ;;
  esac
  pids+=($!)
  wait_listening 27017 || { echo "$1 did not start" >&2; cat "$work/database.log" >&2; exit 1; }
}

metrics_port=9464
# One run of this service alone: prepares fresh collections and prints, per point, "database
# endpoint conns rate p99 errors cpu_us".
run_ours() {  # database, metrics listener "on" or "off", binary
  local scraper=""
  if [ "$2" = on ]; then
    PRODUCT_CATALOG_METRICS_LISTEN="127.0.0.1:$metrics_port" "$3" >"$work/ours.out" 2>"$work/ours.err" &
  else
    "$3" >"$work/ours.out" 2>"$work/ours.err" &
  fi
  local ours=$!
  pids+=("$ours")
  wait_listening $ours_port || { echo "the service did not start:" >&2; cat "$work/ours.err" >&2; exit 1; }
  prepare ours $ours_port
  if [ "$2" = on ]; then
    (while :; do curl -s "http://127.0.0.1:$metrics_port/metrics" >/dev/null; sleep 1; done) &
    scraper=$!
  fi
  for c in $connections; do
    for endpoint in pre-flight create get list update delete; do
      read -r rate p99 cpu errors <<<"$(measure ours "$ours" $ours_port "$endpoint" "$c")"
      echo "$1 $endpoint $c $rate $p99 $errors $cpu"
    done
  done
  [ -z "$scraper" ] || { kill "$scraper"; wait "$scraper" 2>/dev/null || true; }
  kill "$ours"; wait "$ours" 2>/dev/null || true
  for _ in $(seq 100); do listening "$ours_port" || break; sleep 0.1; done
}

if [ -n "${COMPARE:-}" ]; then
  case "$COMPARE" in
    metrics) first=off second=on ;;
    binaries) first=before second=after ;;
    *) echo "COMPARE is metrics or binaries" >&2; exit 2 ;;
  esac
  for database in $databases; do
    start_database "$database"
    for run in "$first" "$second" "$second" "$first"; do
      case "$run" in
        on) run_ours "$database" on "$binary" >"$work/part" ;;
        before) run_ours "$database" off "$BASELINE_BINARY" >"$work/part" ;;
        *) run_ours "$database" off "$binary" >"$work/part" ;;
      esac
      sed "s/^/$run /" "$work/part" >>"$work/compare"
    done
    stop_all
    for _ in $(seq 100); do listening 27017 || break; sleep 0.1; done
  done
  printf '%-9s %-10s %5s | %10s %8s %7s | %10s %8s %7s | %7s %7s %6s\n' database endpoint conns \
    "$first req/s" "p99 ms" "CPU us" "$second req/s" "p99 ms" "CPU us" "req/s" "CPU" errors
  awk -v a="$first" -v b="$second" '{ key = $2 " " $3 " " $4; if (!(key in seen)) { seen[key] = 1; order[n++] = key }
         rate[$1, key] += $5 / 2; p99[$1, key] += $6 / 2; err[$1, key] += $7; cpu[$1, key] += $8 / 2 }
       END { for (i = 0; i < n; i++) { k = order[i]; split(k, f, " ")
         printf "%-9s %-10s %5d | %10.0f %8.2f %7.1f | %10.0f %8.2f %7.1f | %7.3f %7.3f %6s\n", f[1], f[2], f[3],
           rate[a, k], p99[a, k], cpu[a, k], rate[b, k], p99[b, k], cpu[b, k],
           (rate[a, k] > 0 ? rate[b, k] / rate[a, k] : 0),
           (cpu[a, k] > 0 ? cpu[b, k] / cpu[a, k] : 0), err[a, k] "/" err[b, k] } }' "$work/compare"
  echo "each figure is the mean of two runs (order $first, $second, $second, $first); $second/$first ratios of"
  echo "throughput and of server CPU time per request; errors: non-2xx answers and socket errors, $first/$second"
  exit 0
fi

printf '%-9s %-10s %5s | %10s %8s %8s | %10s %8s %8s | %7s %6s\n' database endpoint conns \
  "ours req/s" "p99 ms" "CPU us" "peer req/s" "p99 ms" "CPU us" "ratio" errors
for database in $databases; do
  start_database "$database"
  "$binary" >"$work/ours.out" 2>"$work/ours.err" &
  ours=$!
  pids+=("$ours")
  PORT=$peer_port MONGODB_URI="mongodb://127.0.0.1:27017" node "$peer_cache/server.js" \
    >"$work/peer.out" 2>"$work/peer.err" &
  peer=$!
  pids+=("$peer")
  wait_listening $ours_port || { echo "the service did not start:" >&2; cat "$work/ours.err" >&2; exit 1; }
  wait_listening $peer_port || { echo "the peer did not start:" >&2; cat "$work/peer.err" >&2; exit 1; }
  prepare ours $ours_port
  prepare peer $peer_port
  for c in $connections; do
    for endpoint in pre-flight create get list update delete; do
      read -r ours_rate ours_p99 ours_cpu ours_errors <<<"$(measure ours "$ours" $ours_port "$endpoint" "$c")"
      read -r peer_rate peer_p99 peer_cpu peer_errors <<<"$(measure peer "$peer" $peer_port "$endpoint" "$c")"
      # Pre-flights are answered 200 by both; everywhere else a non-2xx answer is an error.
      awk -v d="$database" -v e="$endpoint" -v c="$c" -v or="$ours_rate" -v op="$ours_p99" \
          -v oc="$ours_cpu" -v pr="$peer_rate" -v pp="$peer_p99" -v pc="$peer_cpu" \
          -v err="$ours_errors/$peer_errors" 'BEGIN {
        printf "%-9s %-10s %5d | %10.0f %8.2f %8.1f | %10.0f %8.2f %8.1f | %6.1fx %6s\n",
               d, e, c, or, op, oc, pr, pp, pc, (pr > 0 ? or / pr : 0), err }'
    done
  done
  stop_all
  for port in $ours_port $peer_port 27017; do
    for _ in $(seq 100); do listening "$port" || break; sleep 0.1; done
  done
done
echo "errors: non-2xx answers and socket errors, ours/peer; CPU us: server CPU time per request"
