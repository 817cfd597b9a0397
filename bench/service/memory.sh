#!/usr/bin/env bash
# Memory that follows the load down, on the real service: resident memory and threads with
# 15,000 connections that sent part of a head, and 60 s after they left; with 10,000 uploads
# whose body stalls (threads, and memory per upload); with 50 requests of a 1 MiB head (of
# about 350,000 fields, then of one) whose body stalls (memory against the bytes sent); then the peak and the
# memory 10 s after 30 concurrent creates of 15 MiB bodies, and after 20 concurrent updates of
# one product with 15 MiB bodies; then waves of 10, 25, 50 and 100 concurrent lists of 1 MB,
# each followed by 30 s with no client connected (memory given back by the pooled database
# connections). All against jongodb (whose writes of such bodies may outlast
# the 5 s deadline and end in 500: the memory figures still hold), then the creates and the
# updates once more, each in a fresh service, against the benchmark wire stand-in, where they
# succeed.
#
# Usage: ip netns exec NAME bench/service/memory.sh [all|heads|uploads|fields|creates|updates|lists|biglist]
#   (build/plain first, with -DBUILD_BENCHMARKS=ON for the stand-in; SERVICE_BINARY and
#    WIRE_SERVER override; DATABASES="jongodb stand-in" chooses the databases of the creates, updates
#    and lists)
set -euo pipefail
ulimit -n 20000
parts="${1:-all}"
databases="${DATABASES:-jongodb stand-in}"
source "$(dirname "$0")/service_host.sh"

if [[ "$parts" == all || "$parts" == heads ]]; then
  echo "== partial heads (jongodb)"
  start_host jongodb
  /usr/bin/python3 "$root/bench/service/memory.py" "$service_pid" heads
  stop_processes
fi
if [[ "$parts" == all || "$parts" == uploads ]]; then
  echo "== stalled uploads (jongodb)"
  start_host jongodb
  /usr/bin/python3 "$root/bench/service/memory.py" "$service_pid" uploads
  stop_processes
fi
if [[ "$parts" == all || "$parts" == fields ]]; then
  # Each in a fresh service: memory freed by the first would be reused by the second.
  for heads in fields field; do
    echo "== stalled 1 MiB heads, $heads (jongodb)"
    start_host jongodb
    /usr/bin/python3 "$root/bench/service/memory.py" "$service_pid" "$heads"
    stop_processes
  done
fi
for writes in creates updates lists; do
  [[ "$parts" == all || "$parts" == "$writes" ]] || continue
  for database in $databases; do
    echo "== large $writes ($database)"
    start_host "$database"
    /usr/bin/python3 "$root/bench/service/memory.py" "$service_pid" "$writes"
    stop_processes
  done
done
if [[ "$parts" == all || "$parts" == biglist ]]; then
  # The stand-in keeps to the batch size that the service's getMore asks for, as a server does
  # (without one it would answer with the rest of the collection in one batch).
  echo "== a list of 100,000 products, alone and 8 at once (stand-in)"
  start_host stand-in
  /usr/bin/python3 "$root/bench/service/memory.py" "$service_pid" biglist
  stop_processes
fi
