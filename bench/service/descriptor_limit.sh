#!/usr/bin/env bash
# More clients than descriptors, on the real service against jongodb: the service and the
# clients at the hard limit of open descriptors (20,000 here), 30,000 kept-alive clients from
# two processes while 120 others list a collection (more than the pool's 100 connections), then
# 300 fresh clients (descriptor_limit.py says which figures it prints).
#
# Usage: ip netns exec NAME bench/service/descriptor_limit.sh [CLIENTS] [WORKERS]
#   (build/plain first; SERVICE_BINARY overrides; the ports are fixed: run it in a network
#    namespace of its own)
set -euo pipefail
ulimit -n "$(ulimit -Hn)"
source "$(dirname "$0")/service_host.sh"
export PRODUCT_CATALOG_METRICS_LISTEN=127.0.0.1:9464
start_host jongodb
wait_for_port 9464
/usr/bin/python3 "$root/bench/service/descriptor_limit.py" "$service_pid" "${1:-30000}" "${2:-2}"
stop_processes
