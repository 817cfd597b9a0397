#!/usr/bin/env bash
# A fresh 404 beside 8 clients sending 15 MiB bodies that parse and fail, on the real service
# and on nginx (which reads and drops the same bodies), one after the other in the same run.
#
# Usage: ip netns exec NAME bench/service/heavy_bodies.sh [senders] [seconds]
#   (build/plain first; SERVICE_BINARY overrides)
set -euo pipefail
source "$(dirname "$0")/service_host.sh"
nginx_port=18081
mkdir -p "$work/logs"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_max_body_size 20m;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type "text/plain; charset=utf-8"; return 404 "404 page not found\n"; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf"
trap 'kill "$(cat "$work/nginx.pid")" 2>/dev/null; stop_host' EXIT
start_host jongodb
/usr/bin/python3 "$root/bench/service/heavy_bodies.py" 8080 "$nginx_port" "${1:-8}" "${2:-20}"
