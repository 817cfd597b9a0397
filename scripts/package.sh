#!/usr/bin/env bash
# Builds the Debian package of the service into build/package and prints its path. The package
# is made from the plain build (build/plain, as scripts/build.sh plain leaves it) when there is
# one, so the server is not compiled again; otherwise from a server-only build in build/package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/package"
tree="$root/build/plain"
if [ ! -f "$tree/CMakeCache.txt" ]; then
  tree="$out"
  cmake -S "$root" -B "$tree" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTS=OFF >/dev/null
fi
# Up to date already after a plain build: this only checks.
cmake --build "$tree" -j "$(nproc)" --target product-catalog-server >&2
mkdir -p "$out"
rm -f "$out"/*.deb
(cd "$tree" && cpack -G DEB -B "$out" >&2)
ls "$out"/*.deb
