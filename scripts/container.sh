#!/usr/bin/env bash
# Builds the container image localhost/product-catalog:<version> with podman and prints its name.
#
# The base is made from Debian 12 packages by mmdebstrap (no registry is needed): the minimal
# system plus the packages that hold the libraries the server links, found with ldd and
# dpkg -S, and ca-certificates for TLS to a database. It is tagged with a hash of that recipe
# and reused while the recipe stays the same (remove it to take in Debian's updates). The
# server comes from the plain build (build/plain, built first when missing), or SERVICE_BINARY;
# it is stripped as in the package.
#
# Needs root, podman and mmdebstrap (scripts/setup.sh installs them) and Debian's mirrors.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/container"
export CONTAINERS_CONF="$root/packaging/container/containers.conf"

log() { echo "container.sh: $*" >&2; }

# The version of the project (CMakeLists.txt), else the package's.
version=$(sed -nE 's/^project\([^)]*VERSION[[:space:]]+([0-9][0-9.]*).*/\1/p' "$root/CMakeLists.txt" | head -n1)
[ -n "$version" ] ||
  version=$(sed -nE 's/^set\(CPACK_PACKAGE_VERSION[[:space:]]+([0-9][0-9.]*)\).*/\1/p' "$root/packaging/Packaging.cmake" | head -n1)
[ -n "$version" ] || { log "no version in CMakeLists.txt or packaging/Packaging.cmake"; exit 1; }
image="localhost/product-catalog:$version"

binary="${SERVICE_BINARY:-$root/build/plain/src/product-catalog-server}"
if [ -z "${SERVICE_BINARY:-}" ] && [ ! -x "$binary" ]; then
  log "no plain build: building it"
  "$root/scripts/build.sh" plain >&2
fi
[ -x "$binary" ] || { log "no server binary at $binary"; exit 1; }

# The Debian package owning a file, trying the path as given and as resolved (the library
# directories are reached through /lib and /usr/lib alike).
owner() {
  local path=$1 real
  real=$(readlink -f "$path")
  for candidate in "$path" "$real" "${path#/usr}" "/usr${path#/usr}" "${real#/usr}" "/usr${real#/usr}"; do
    dpkg-query -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return 0
  done
  log "no Debian package holds $path"
  return 1
}

libraries=$(ldd "$binary" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
[ -n "$libraries" ] || { log "ldd found no libraries in $binary"; exit 1; }
packages=$( { for library in $libraries; do owner "$library"; done; echo ca-certificates; } | sort -u)

# Everything that decides the base's content goes into its tag.
suite=bookworm
mmdebstrap_options=(
  --variant=minbase
  # /usr merged from the start, so usrmerge (and the perl it needs) stays out.
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr
  --include="$(paste -sd, <<<"$packages")"
  # Documentation and translations are dead weight in a container; licences stay.
  --dpkgopt='path-exclude=/usr/share/man/*'
  --dpkgopt='path-exclude=/usr/share/info/*'
  --dpkgopt='path-exclude=/usr/share/locale/*'
  --dpkgopt='path-exclude=/usr/share/doc/*'
  --dpkgopt='path-include=/usr/share/doc/*/copyright'
)
recipe_hash=$(printf '%s\n' "$suite" "${mmdebstrap_options[@]}" | sha256sum | cut -c1-16)
base="localhost/product-catalog-base:$recipe_hash"

mkdir -p "$out"
if podman image exists "$base"; then
  log "reusing $base"
else
  log "making $base from Debian $suite: $(paste -sd' ' <<<"$packages")"
  rm -f "$out/base.tar"
  mmdebstrap --quiet "${mmdebstrap_options[@]}" "$suite" "$out/base.tar" >&2
  podman import --quiet "$out/base.tar" "$base" >/dev/null
  rm -f "$out/base.tar"
  # Bases of earlier recipes are no longer used by a new build (one still in use stays).
  for stale in $(podman images --format '{{.Repository}}:{{.Tag}}' localhost/product-catalog-base); do
    [ "$stale" = "$base" ] || podman rmi "$stale" >/dev/null 2>&1 || true
  done
fi

previous=$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)
context="$out/context"
rm -rf "$context"
mkdir -p "$context"
cp "$binary" "$context/product-catalog-server"
strip "$context/product-catalog-server"
podman build --quiet --pull=never --network=none \
  --build-arg BASE="$base" --build-arg VERSION="$version" \
  -f "$root/packaging/container/Containerfile" -t "$image" "$context" >/dev/null
rm -rf "$context"
# The image this build replaced under the same tag goes, unless a container still uses it.
if [ -n "$previous" ] && [ "$previous" != "$(podman image inspect --format '{{.Id}}' "$image")" ]; then
  podman rmi "$previous" >/dev/null 2>&1 || true
fi
log "built $image ($(podman image inspect "$image" --format '{{.Size}}') bytes) on $base"
echo "$image"
