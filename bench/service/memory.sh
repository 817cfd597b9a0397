#!/usr/bin/env bash
# Memory that follows the load down, on the real service against jongodb: resident memory and
# threads with 15,000 connections that sent part of a head, and 60 s after they left; then the
# peak and the memory 10 s after 30 concurrent creates of 15 MiB bodies.
#
# Usage: ip netns exec NAME bench/service/memory.sh   (build/plain first; SERVICE_BINARY overrides)
set -euo pipefail
ulimit -n 20000
source "$(dirname "$0")/service_host.sh"
start_host
/usr/bin/python3 "$root/bench/service/memory.py" "$service_pid"
