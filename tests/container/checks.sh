# shellcheck shell=bash disable=SC2154,SC2034
# (root, here, work, suffix and pod come from test_container.sh, which uses what is set here.)
# The checks of test_container.sh (sourced by it). Each prints what it saw to the check's log,
# which is shown when it fails.

passed=0 failed=0

check() {
  local name=$1; shift
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"; sed 's/^/     /' "$work/check.log"
  fi
}

seconds_since() { awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - start }'; }

# A health command for podman that needs nothing but the image's bash: GET /livez, expect 200.
# shellcheck disable=SC2016
HEALTH_COMMAND='bash -c '\''exec 3<>/dev/tcp/127.0.0.1/9464 && printf "GET /livez HTTP/1.0\r\n\r\n" >&3 && read -r -t 2 _ status _ <&3 && [ "$status" = 200 ]'\'''

# --- the image -----------------------------------------------------------------------------

build_image() { "$root/scripts/container.sh" >"$work/build.out"; }

# As scripts/container.sh finds it: the project's version, else the package's.
project_version() {
  local version
  version=$(sed -nE 's/^project\([^)]*VERSION[[:space:]]+([0-9][0-9.]*).*/\1/p' "$root/CMakeLists.txt" | head -n1)
  [ -n "$version" ] ||
    version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION[[:space:]]+([0-9][0-9.]*)\).*/\1/p' "$root/packaging/Packaging.cmake" | head -n1)
  echo "$version"
}

rebuild_reuses_base() {
  local image=$1 base
  base=$(podman image inspect "$image" --format '{{index .Labels "org.opencontainers.image.base.name"}}')
  "$root/scripts/container.sh" 2>"$work/rebuild.err" >/dev/null || { cat "$work/rebuild.err"; return 1; }
  cat "$work/rebuild.err"
  grep -qx "container.sh: reusing $base" "$work/rebuild.err" &&
    [ "$(podman image inspect "$image" --format '{{index .Labels "org.opencontainers.image.base.name"}}')" = "$base" ]
}

image_settings() {
  local image=$1 version
  version=$(project_version)
  podman image inspect "$image" --format \
    'user={{.Config.User}} stop={{.Config.StopSignal}} ports={{range $p, $_ := .Config.ExposedPorts}}{{$p}},{{end}} env={{range .Config.Env}}{{.}};{{end}} version={{index .Config.Labels "org.opencontainers.image.version"}} entrypoint={{.Config.Entrypoint}}' \
    | tee "$work/settings"
  grep -q ' stop=SIGTERM ' "$work/settings" &&
    grep -Eq '^user=([1-9][0-9]*):[1-9][0-9]* ' "$work/settings" &&
    grep -q ' ports=8080/tcp,9464/tcp, ' "$work/settings" &&
    grep -Eq '(env=|;)PRODUCT_CATALOG_METRICS_LISTEN=0\.0\.0\.0:9464;' "$work/settings" &&
    grep -q " entrypoint=\[/usr/bin/product-catalog-server\]" "$work/settings" &&
    [ "$image" = "localhost/product-catalog:${version:-?}" ] &&
    grep -q " version=$version " "$work/settings"
}

# Every library the server needs resolves in the image, and no compiler, linker, make or
# development package is there.
image_contents() {
  local image=$1
  podman run --rm --network=none --user 0 --entrypoint bash "$image" -c '
    missing=$(ldd /usr/bin/product-catalog-server | grep "not found")
    [ -z "$missing" ] || { echo "unresolved: $missing"; exit 1; }
    for tool in cc gcc g++ c++ clang ld as make cmake; do
      command -v "$tool" && { echo "build tool present: $tool"; exit 1; }
    done
    dev=$(dpkg-query -W -f "\${Package}\n" | grep -E -- "-dev$|^(gcc|g\+\+|cpp|make|binutils|build-essential)(-[0-9]+)?$|^binutils-")
    [ -z "$dev" ] || { echo "build packages present: $dev"; exit 1; }
    echo "$(dpkg-query -W | wc -l) packages; $(du -sxh / 2>/dev/null | cut -f1) on disk"'
}

# --- a running container ---------------------------------------------------------------------

wait_ready() {
  local address=$1 status=""
  for _ in $(seq 1 60); do
    status=$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://$address/readyz")
    [ "$status" = 200 ] && return 0
    sleep 0.5
  done
  echo "/readyz at $address answered ${status:-nothing} for 30 s"
  podman ps -a --filter "name=catalog-test-$suffix" --format '{{.Names}} {{.Status}}'
  for name in $(podman ps -a --filter "name=catalog-test-$suffix" --format '{{.Names}}' | grep -- "-server$"); do
    podman logs "$name"
  done
  return 1
}

# Reads an answer as get prints it and compares it.
expect() {
  local what=$1 want=$2 answer
  answer=$(cat)
  echo "$what: $answer"
  [ "$answer" = "$want" ]
}

# An answer as "BODY STATUS", the body without its closing newline.
get() {
  local status
  status=$(curl -s -m 10 -o "$work/body" -w '%{http_code}' "$@")
  echo "$(cat "$work/body") $status"
}

health_answers() {
  local address=$1
  get "http://$address/livez" | expect /livez "ok 200" &&
    get "http://$address/readyz" | expect /readyz "ready 200" &&
    curl -s -m 5 "http://$address/metrics" | grep -x 'product_catalog_ready 1'
}

# A create answered 201 with a fresh id; the get and the list then give back exactly that product.
crud_answers() {
  local address=$1 collection="container_$suffix" created id
  local product='{"name":"Lamp","brand":"Acme","price":19.5,"description":"desk lamp","stock":3}'
  created=$(get -X POST --data "$product" "http://$address/create?collection=$collection")
  echo "create: $created"
  id=$(sed -nE 's/^\{"id":"([0-9a-f]{24})".*/\1/p' <<<"$created")
  [ -n "$id" ] || return 1
  local stored="{\"id\":\"$id\",\"name\":\"Lamp\",\"brand\":\"Acme\",\"price\":19.5,\"description\":\"desk lamp\",\"stock\":3}"
  [ "$created" = "$stored 201" ] || return 1
  get "http://$address/get?id=$id&collection=$collection" | expect get "$stored 200" &&
    get "http://$address/products?collection=$collection" | expect list "[$stored] 200"
}

healthy() {
  local name=$1 out
  out=$(podman healthcheck run "$name" 2>&1); local status=$?
  echo "healthcheck: status $status ${out}"
  [ "$status" -eq 0 ] && ! grep -q unhealthy <<<"$out"
}

# PID 1 of the container is the server, as user 10001 with no capability at all and no way to
# gain one, on a root file system that refuses writes even from root.
confined() {
  local name=$1 status write
  [ "$(podman inspect "$name" --format '{{.HostConfig.ReadonlyRootfs}}')" = true ] ||
    { echo "ReadonlyRootfs is not true"; return 1; }
  podman exec "$name" cat /proc/1/cmdline | tr '\0' ' ' | tee "$work/cmdline"; echo
  grep -q '^/usr/bin/product-catalog-server ' "$work/cmdline" || return 1
  status=$(podman exec "$name" cat /proc/1/status) || return 1
  grep -E '^(Uid|Gid|Cap[A-Za-z]+|NoNewPrivs):' <<<"$status"
  [ "$(grep -c -E '^Cap(Inh|Prm|Eff|Bnd|Amb):[[:space:]]+0{16}$' <<<"$status")" -eq 5 ] &&
    grep -Eq '^NoNewPrivs:[[:space:]]+1$' <<<"$status" &&
    grep -Eq '^Uid:[[:space:]]+10001[[:space:]]+10001[[:space:]]+10001[[:space:]]+10001$' <<<"$status" || return 1
  write=$(podman exec --user 0 "$name" touch /usr/bin/written 2>&1); local wrote=$?
  echo "write to the root as root: status $wrote $write"
  [ "$wrote" -ne 0 ] && grep -q 'Read-only file system' <<<"$write"
}

# The stop command ends the container with status 0 (no SIGKILL) within 15 s, with a connection
# kept open and idle, and one just made that sent nothing, while it stops.
stops_cleanly() {
  local name=$1 port=$2; shift 2
  local start elapsed state
  exec 5<>"/dev/tcp/127.0.0.1/$port" 6<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /livez HTTP/1.1\r\nHost: x\r\n\r\n' >&5
  start=$(date +%s.%N)
  "$@" >/dev/null || { exec 5>&- 6>&-; return 1; }
  elapsed=$(seconds_since "$start")
  exec 5>&- 6>&-
  state=$(podman inspect "$name" --format '{{.State.Status}} {{.State.ExitCode}}')
  echo "stopped in $elapsed s: $state"
  stop_times+="${stop_times:+, }$elapsed s ($1 $2)"
  [ "$state" = "exited 0" ] && awk -v elapsed="$elapsed" 'BEGIN { exit !(elapsed <= 15) }'
}

# --- the Kubernetes manifest -----------------------------------------------------------------

manifest_checks() {
  local image=$1
  /usr/bin/python3 "$here/manifest.py" check "$root/packaging/kubernetes" "$image" \
    "$(podman image inspect "$image" --format '{{.Config.User}}')" \
    "$(podman image inspect "$image" --format '{{range .Config.Env}}{{.}} {{end}}' |
       tr ' ' '\n' | sed -n 's/^PRODUCT_CATALOG_METRICS_LISTEN=//p')"
}

kube_plays() {
  local db_port=$1
  kube_name="catalog-test-$suffix"
  kube_pod="$kube_name-pod-0"
  kube_container="$kube_pod-server"
  /usr/bin/python3 "$here/manifest.py" variant "$root/packaging/kubernetes" "$work/kube" \
    "$kube_name" "mongodb://127.0.0.1:$db_port" || return 1
  podman secret create "$(cat "$work/kube/secret-name")" "$work/kube/secret.json" || return 1
  # Without systemd podman cannot schedule the liveness check; it says so on each call.
  podman kube play "$work/kube/deployment.yaml" >"$work/play.log" 2>&1; local played=$?
  grep -v 'systemd connection' "$work/play.log"
  [ "$played" -eq 0 ] && wait_ready 127.0.0.1:9464
}

secret_passed() {
  local want=$1 got
  got=$(podman exec "$kube_container" printenv PRODUCT_CATALOG_MONGODB_URI)
  echo "PRODUCT_CATALOG_MONGODB_URI in the container: $got"
  [ "$got" = "$want" ]
}

kube_downs() {
  podman kube down "$work/kube/deployment.yaml" >"$work/down.log" 2>&1; local downed=$?
  grep -v 'systemd connection' "$work/down.log"
  [ "$downed" -eq 0 ] && ! podman pod exists "$kube_pod" && ! podman container exists "$kube_container"
}

cleanup() {
  exec 5>&- 6>&-
  podman pod rm -f "$pod" >/dev/null 2>&1
  [ -n "${uri_secret:-}" ] && podman secret rm "$uri_secret" >/dev/null 2>&1
  [ -n "${kube_pod:-}" ] && podman pod rm -f "$kube_pod" >/dev/null 2>&1
  [ -s "$work/kube/secret-name" ] && podman secret rm "$(cat "$work/kube/secret-name")" >/dev/null 2>&1
  [ -n "${jongodb_pid:-}" ] && kill "$jongodb_pid" 2>/dev/null && wait "$jongodb_pid" 2>/dev/null
  return 0
}
