#!/usr/bin/env bash
# Throughput of the service's HTTP layer against nginx, both on loopback, with wrk over
# kept-alive connections (1, 16, 256 and 1,000), runs of the two interleaved. Our server is
# bench_server (the service's handler chain without a database); nginx answers a fixed 404.
# Prints our requests/s as a ratio of nginx's, the CPU microseconds per request of each server
# (from /proc/PID/stat), our thread count right after each load (the connection loops, one per
# usable processor, whatever the load), and our resident memory with 2,000 idle kept-alive
# connections.
#
# Usage: bench/service/run.sh [build-dir]   (DURATION=3 ROUNDS=2 WRK_THREADS=2 by default)
#   wrk's two threads are the bottleneck at 256 and 1,000 connections here (nginx's rate doubles
#   with four); WRK_THREADS=4 or 8 shows the servers' own limits.
set -euo pipefail
ulimit -n 20000
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$root/build/bench}"
duration="${DURATION:-3}"
rounds="${ROUNDS:-2}"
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
nginx_pids="$(nginx_master "$work") $(nginx_workers "$work" | tr '\n' ' ')"

cat >"$work/options.lua" <<'LUA'
wrk.method = "OPTIONS"
LUA

# CPU time in clock ticks of the given processes, user and system.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# run <label> <url> <connections> [script] -> "requests/s cpu-us-per-request"
run() {
  local pids="$1" url="$2" connections="$3" script="${4:-}" threads="${WRK_THREADS:-2}"
  (( connections < threads )) && threads=$connections
  local before after out requests
  # shellcheck disable=SC2086
  before=$(cpu_ticks $pids)
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" ${script:+-s "$script"} "$url")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  local rate
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local hz
  hz=$(getconf CLK_TCK)
  awk -v r="$rate" -v t="$((after - before))" -v n="$requests" -v hz="$hz" \
    'BEGIN { printf "%.0f %.1f\n", r, t * 1000000 / hz / n }'
}

ours_url="http://127.0.0.1:$ours_port/nothing"
nginx_url="http://127.0.0.1:$nginx_port/nothing"
printf '%-11s %-12s %12s %12s %7s %14s %14s %13s\n' connections answer "ours req/s" "nginx req/s" ratio "ours us/req" "nginx us/req" "ours threads"
for connections in 1 16 256 1000; do
  for answer in not-found pre-flight; do
    script=""
    [[ "$answer" == pre-flight ]] && script="$work/options.lua"
    best_ours=0 best_nginx=0 cpu_ours=0 cpu_nginx=0 threads=0
    for _ in $(seq "$rounds"); do
      read -r rate cpu < <(run "$nginx_pids" "$nginx_url" "$connections")
      if (( rate > best_nginx )); then best_nginx=$rate; cpu_nginx=$cpu; fi
      read -r rate cpu < <(run "$ours_pid" "$ours_url" "$connections" "$script")
      if (( rate > best_ours )); then best_ours=$rate; cpu_ours=$cpu; fi
      now=$(awk '/^Threads:/ {print $2}' "/proc/$ours_pid/status")
      (( now > threads )) && threads=$now
    done
    awk -v c="$connections" -v a="$answer" -v o="$best_ours" -v n="$best_nginx" -v co="$cpu_ours" -v cn="$cpu_nginx" -v t="$threads" \
      'BEGIN { printf "%-11s %-12s %12d %12d %7.2f %14.1f %14.1f %13d\n", c, a, o, n, o / n, co, cn, t }'
  done
done
echo "(goal: ratio at least 1.0 at every count; best of $rounds runs of ${duration}s each)"
echo
/usr/bin/python3 "$root/bench/service/idle_connections.py" "$ours_port" 2000 "$ours_pid"
