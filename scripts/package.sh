#!/usr/bin/env bash
# Builds the Debian package of the service into build/package and prints its path. The binary
# and unit go under /usr (the unit's ExecStart follows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/package"
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target product-catalog-server >&2
rm -f "$out"/*.deb
(cd "$out" && cpack -G DEB >&2)
ls "$out"/*.deb
