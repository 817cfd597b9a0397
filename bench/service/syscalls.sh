#!/usr/bin/env bash
# System calls and context switches per kept-alive 404, ours (bench_server) against nginx, both
# on loopback with wrk: strace -c over every thread (or worker) for one run, perf stat's
# context-switches for another (perf's run undisturbed by strace). Prints each per request.
#
# Usage: ip netns exec NAME bench/service/syscalls.sh [build-dir]   (CONNECTIONS=16 DURATION=3)
set -euo pipefail
ulimit -n 20000
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$root/build/bench}"
connections="${CONNECTIONS:-16}"
duration="${DURATION:-3}"
ours_port=18080
nginx_port=18081
source "$root/bench/service/nginx_host.sh"

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DBUILD_BENCHMARKS=ON -DBUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target service_bench_server >/dev/null

work=$(mktemp -d)
cleanup() {
  [[ -n "${ours_pid:-}" ]] && kill "$ours_pid" 2>/dev/null || true
  stop_nginx "$work"
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT

start_nginx "$work" "$nginx_port" "keepalive_requests 1000000000;" "keepalive_timeout 600s;"
"$build/bench/service/service_bench_server" "$ours_port" 2>"$work/ours.err" &
ours_pid=$!
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/$ours_port) 2>/dev/null && break
  sleep 0.1
done
sleep 0.3
nginx_workers=$(nginx_workers "$work" | tr '\n' ',' | sed 's/,$//')

# measure <label> <url> <strace -p list>
measure() {
  local label=$1 url=$2 pids=$3 out requests calls switches
  # Connections open before the count, so that it holds requests only.
  strace -c -f -o "$work/$label.strace" $(tr ',' '\n' <<<"$pids" | sed 's/^/-p /') 2>/dev/null &
  local tracer=$!
  sleep 1
  out=$(wrk -t2 -c"$connections" -d"${duration}s" "$url")
  kill -INT "$tracer"
  wait "$tracer" || true
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  calls=$(awk '$NF == "total" {print $4}' "$work/$label.strace")
  out=$(perf stat -x, -e context-switches -p "$pids" -- wrk -t2 -c"$connections" -d"${duration}s" "$url" 2>"$work/$label.perf")
  local perfRequests
  perfRequests=$(awk '/requests in/ {print $1}' <<<"$out")
  switches=$(awk -F, '/context-switches/ {print $1}' "$work/$label.perf")
  awk -v l="$label" -v c="$calls" -v r="$requests" -v s="$switches" -v pr="$perfRequests" \
    'BEGIN { printf "%-6s %10d requests traced %8.2f syscalls/request %8.3f context switches/request\n", l, r, c / r, s / pr }'
  echo "  top calls:"
  awk 'NR > 2 && $NF != "total" && $1 !~ /^-/ {print "   ", $NF, $4}' "$work/$label.strace" | sort -k2 -n -r | head -6
}

echo "kept-alive 404s over $connections connections, ${duration}s each"
measure ours "http://127.0.0.1:$ours_port/nothing" "$ours_pid"
measure nginx "http://127.0.0.1:$nginx_port/nothing" "$nginx_workers"
