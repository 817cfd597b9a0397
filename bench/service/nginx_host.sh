# Sourced by the benchmarks that measure the service beside nginx: nginx on loopback answering
# every path with the service's own 404 text, its files under a work directory of the caller's.
#
#   start_nginx WORK PORT [DIRECTIVE...]   the DIRECTIVEs (e.g. "keepalive_timeout 600s;") go
#                                          into the http block
#   nginx_master WORK, nginx_workers WORK  print the master's process id, and the workers',
#                                          one a line (once they have started)
#   stop_nginx WORK                        stops it; nothing to stop is not an error
start_nginx() {
  local work=$1 port=$2 directive
  shift 2
  mkdir -p "$work/logs"
  {
    cat <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 8192; }
http {
  access_log off;
CONF
    for directive in "$@"; do echo "  $directive"; done
    cat <<CONF
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$port;
    location / { default_type "text/plain; charset=utf-8"; return 404 "404 page not found\n"; }
  }
}
CONF
  } >"$work/nginx.conf"
  nginx -p "$work" -c "$work/nginx.conf"
}

nginx_master() { cat "$1/nginx.pid"; }
nginx_workers() { pgrep -P "$(nginx_master "$1")"; }

stop_nginx() {
  [[ -f "$1/nginx.pid" ]] && kill "$(cat "$1/nginx.pid")" 2>/dev/null
  return 0
}
