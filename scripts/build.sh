#!/usr/bin/env bash
# Builds one flavour of the project into build/<flavour> (or BUILD_DIR): plain, asan (address and
# undefined behaviour sanitizers) or tsan, with clang 16. The sanitizer flavours keep assert() on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour="${1:-plain}"
case "$flavour" in
  plain) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
build="${BUILD_DIR:-$root/build/$flavour}"
# Naming the compiler also moves a directory configured earlier with another one over to it.
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DSANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
