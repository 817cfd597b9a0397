# Sourced by the memory and soak benchmarks: a database on 127.0.0.1:27017 (jongodb, or the
# benchmark wire stand-in) and the service on 8080, both stopped when the script ends. Run the scripts inside a network namespace of their
# own (ip netns exec NAME ...), since these ports are fixed.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
binary="${SERVICE_BINARY:-$root/build/plain/src/product-catalog-server}"
# The benchmark wire stand-in (cmake -DBUILD_BENCHMARKS=ON); by default the one next to the binary.
wire_server="${WIRE_SERVER:-$(dirname "$(dirname "$binary")")/bench/wire_server/wire_server}"
work=$(mktemp -d)

# Stops the service and the database; both ports are free again when it returns.
stop_processes() {
  local pid
  for pid in ${service_pid:-} ${database_pid:-}; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true  # killed: not an error here
  done
  service_pid="" database_pid=""
  return 0
}

stop_host() {
  stop_processes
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

# start_host [jongodb|stand-in]: the database (jongodb by default), then the service.
start_host() {
  case "${1:-jongodb}" in
    jongodb) "$("$root/scripts/jongodb.sh" install)" --host=127.0.0.1 --port=27017 >/dev/null 2>&1 & ;;
    stand-in)
      [[ -x "$wire_server" ]] || { echo "build the benchmarks first: $wire_server" >&2; return 1; }
      "$wire_server" >/dev/null 2>&1 & ;;
    *) echo "unknown database: $1" >&2; return 2 ;;
  esac
  database_pid=$!
  wait_for_port 27017
  "$binary" >"$work/service.out" 2>"$work/service.err" &
  service_pid=$!
  wait_for_port 8080
}
