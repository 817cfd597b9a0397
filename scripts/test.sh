#!/usr/bin/env bash
# Builds and runs every test: unit tests and end-to-end tests, once on a plain build and once
# under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/jongodb.sh" install >/dev/null

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for flavour in plain asan; do
  echo "=== $flavour build"
  "$root/scripts/build.sh" "$flavour"
  echo "=== $flavour unit tests"
  ctest --test-dir "$root/build/$flavour" --output-on-failure -j "$(nproc)"
  echo "=== $flavour end-to-end tests"
  SERVICE_BINARY="$root/build/$flavour/src/product-catalog-server" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/e2e"
done
