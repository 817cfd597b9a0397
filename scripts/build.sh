#!/usr/bin/env bash
# Builds one flavour of the project into build/<flavour>: plain, asan (address and undefined
# behaviour sanitizers) or tsan. The sanitizer flavours keep assert() on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour="${1:-plain}"
case "$flavour" in
  plain) sanitize="" ;;
  asan) sanitize="address" ;;
  tsan) sanitize="thread" ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$flavour" -DSANITIZE="$sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/$flavour" -j "$(nproc)"
