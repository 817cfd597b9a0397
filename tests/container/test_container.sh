#!/usr/bin/env bash
# The container image and the Kubernetes manifest, run for real with podman against jongodb.
# Builds the image with scripts/container.sh (reusing its base when already made), checks what
# it holds, runs it with a read-only root and no capabilities behind published ports, stops it,
# and plays packaging/kubernetes/ with `podman kube play`. Prints one line per check, the time
# taken, and a closing "N passed, N failed". Needs root and podman (scripts/setup.sh).
#
# Everything that listens runs in a network namespace of its own (unshare --net), so the ports
# used here (8080, 9464, 18080, 19464, 27017, 27117) never meet the host's. The image build
# runs before, on the host's network, as mmdebstrap needs Debian's mirrors.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export CONTAINERS_CONF="$root/packaging/container/containers.conf"
if [ "${1:-}" = --isolated ]; then
  work=$3
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
# An interrupted run still takes its containers, pod, Secret and database down.
trap 'exit 130' INT TERM
# shellcheck source-path=SCRIPTDIR source=checks.sh
source "$here/checks.sh"

case "${1:-}" in
  "")
    started=$(date +%s.%N)
    check "the image builds" build_image
    image=$(tail -n1 "$work/build.out")
    if [ -z "$image" ]; then echo "$passed passed, $failed failed"; exit 1; fi
    build_seconds=$(seconds_since "$started")
    check "the base image is reused by the next build" rebuild_reuses_base "$image"
    check "the image: numeric non-root user, SIGTERM, ports, metrics on, version" \
      image_settings "$image"
    check "the image holds the runtime and nothing to build with" image_contents "$image"
    echo "$passed $failed $build_seconds" >"$work/counts"
    unshare --net -- "$0" --isolated "$image" "$work"
    exit $?
    ;;
  --isolated)
    image=$2
    read -r passed failed build_seconds <"$work/counts"
    ip link set lo up || exit 1
    ;;
  *) echo "usage: $0" >&2; exit 2 ;;
esac

# From here on, in the test's own network namespace.
suffix=$$
pod="catalog-test-$suffix"
trap cleanup EXIT
started=$(date +%s.%N)

jongodb=$("$root/scripts/jongodb.sh" install) ||
  { echo "FAIL jongodb install"; echo "$passed passed, $((failed + 1)) failed"; exit 1; }

# The connection string is given as a secret file to `podman run` and through the manifest's
# Secret to `kube play`; the database is off the default address, so only the secret leads there.
db_port=27117
uri_secret="catalog-test-$suffix-uri"

# 1. `podman run` behind published ports, with the database in the same pod.
published_pod_runs() {
  printf %s "mongodb://127.0.0.1:$db_port" | podman secret create "$uri_secret" - &&
    podman pod create --name "$pod" -p 127.0.0.1:18080:8080 -p 127.0.0.1:19464:9464 &&
    podman run -d --pod "$pod" --name "$pod-db" --read-only --cap-drop=ALL \
      -v "$jongodb:/usr/local/bin/jongodb:ro" --entrypoint /usr/local/bin/jongodb \
      "$image" --host=127.0.0.1 --port="$db_port" &&
    podman run -d --pod "$pod" --name "$pod-server" --read-only --cap-drop=ALL \
      --security-opt=no-new-privileges --health-cmd "$HEALTH_COMMAND" \
      --secret "$uri_secret,target=/etc/product-catalog/mongodb-uri" \
      -e PRODUCT_CATALOG_MONGODB_URI_FILE=/etc/product-catalog/mongodb-uri "$image" &&
    wait_ready 127.0.0.1:19464
}
check "podman run: ready behind the published ports" published_pod_runs
check "/livez and /readyz through the published metrics port" health_answers 127.0.0.1:19464
check "create, get and list through the published port" crud_answers 127.0.0.1:18080
check "the guide's podman health command finds it healthy" healthy "$pod-server"
check "read-only root, no capabilities, no new privileges, user 10001" confined "$pod-server"
check "podman stop: exit status 0 within 15 s" stops_cleanly "$pod-server" 18080 \
  podman stop -t 30 "$pod-server"
podman pod rm -f "$pod" >/dev/null 2>&1
podman secret rm "$uri_secret" >/dev/null 2>&1

# 2. The Kubernetes manifest with `podman kube play`.
check "the manifest: probes, grace, security context, Secret, Service, image tag" \
  manifest_checks "$image"
"$jongodb" --host=127.0.0.1 --port="$db_port" >"$work/jongodb.log" 2>&1 &
jongodb_pid=$!
check "kube play: the Deployment becomes ready" kube_plays "$db_port"
check "kube play: the Secret's connection string reaches the container" secret_passed \
  "mongodb://127.0.0.1:$db_port"
check "kube play: create, get and list through it" crud_answers 127.0.0.1:8080
check "kube play: read-only root, no capabilities, no new privileges, user 10001" confined "$kube_container"
# podman 4.3's kube down kills at once (no grace), so the pod is stopped first, with SIGTERM
# and the container's grace, as Kubernetes does; kube down then removes it.
check "kube play: stopped, the container exits 0 within 15 s" stops_cleanly "$kube_container" 8080 \
  podman pod stop "$kube_pod"
check "kube down removes the Deployment's pod" kube_downs

echo "times: image build ${build_seconds} s, containers and manifest $(seconds_since "$started") s; stops: ${stop_times:-none}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
