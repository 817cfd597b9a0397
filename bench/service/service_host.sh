# Sourced by the memory and soak benchmarks: jongodb on 127.0.0.1:27017 and the service on
# 8080, both stopped when the script ends. Run the scripts inside a network namespace of their
# own (ip netns exec NAME ...), since these ports are fixed.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
binary="${SERVICE_BINARY:-$root/build/plain/src/product-catalog-server}"
work=$(mktemp -d)

stop_host() {
  [[ -n "${service_pid:-}" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [[ -n "${database_pid:-}" ]] && kill "$database_pid" 2>/dev/null && wait "$database_pid" 2>/dev/null
  rm -rf "$work"
  return 0
}
trap stop_host EXIT

wait_for_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

start_host() {
  "$("$root/scripts/jongodb.sh" install)" --host=127.0.0.1 --port=27017 >/dev/null 2>&1 &
  database_pid=$!
  wait_for_port 27017
  "$binary" >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  wait_for_port 8080
}
