#!/usr/bin/env bash
# Builds the Debian package of the service into build/package and prints its path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/package"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target product-catalog-server >&2
rm -f "$out"/*.deb
(cd "$out" && cpack -G DEB >&2)
ls "$out"/*.deb
