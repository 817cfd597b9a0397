#!/usr/bin/env bash
# A fresh 404 beside 8 clients sending 15 MiB bodies that parse and fail, on the real service
# and on nginx (which reads and drops the same bodies), one after the other in the same run.
#
# Usage: ip netns exec NAME bench/service/heavy_bodies.sh [senders] [seconds]
#   (build/plain first; SERVICE_BINARY overrides)
set -euo pipefail
source "$(dirname "$0")/service_host.sh"
nginx_port=18081
source "$root/bench/service/nginx_host.sh"
start_nginx "$work" "$nginx_port" "client_max_body_size 20m;"
trap 'stop_nginx "$work"; stop_host' EXIT
start_host jongodb
/usr/bin/python3 "$root/bench/service/heavy_bodies.py" 8080 "$nginx_port" "${1:-8}" "${2:-20}"
