#!/usr/bin/env bash
# Builds and runs every test: unit tests, end-to-end tests (the answers against the API
# description among them) and the browser tests, once on a plain build and once under
# AddressSanitizer with UndefinedBehaviorSanitizer; then the unit tests and the connection and
# database layers' end-to-end tests under ThreadSanitizer; the API description's lint and strict
# validation; the Debian package built from the plain build, then installed, verified and
# removed in a throwaway root (the host is left as it was, even if the run is interrupted); and a
# rolling restart of a three-host deployment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/jongodb.sh" install >/dev/null
"$root/scripts/tools.sh" >/dev/null

echo "=== API description: lint, strict OpenAPI 3.1 validation, bundled JSON copy"
"$root/scripts/api-docs.sh" lint
echo "=== C++ lint (clang-tidy: no reference parameters to coroutines, no use after move, no dangling handle; the .clang-format layout)"
"$root/scripts/build.sh" plain >/dev/null
"$root/scripts/lint.sh" "$root/build/plain"

# The driver keeps performance counters in a shared-memory file per process, which a process
# ending without the driver's clean-up leaves behind (a killed one, for instance); process
# identifiers wrap at 32,768, and a process that finds its name taken prints a
# warning where the tests read the console. The service releases its own name when it connects.
export MONGOC_DISABLE_SHM=1
# The sanitizers' runtime is clang 16's: it needs the symbolizer of the same release (another
# one on PATH fails and says so on standard error, where the tests read the console).
symbolizer="external_symbolizer_path=/usr/lib/llvm-16/bin/llvm-symbolizer"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:$symbolizer"
for flavour in plain asan; do
  echo "=== $flavour build"
  "$root/scripts/build.sh" "$flavour"
  echo "=== $flavour unit tests"
  ctest --test-dir "$root/build/$flavour" --output-on-failure -j "$(nproc)"
  echo "=== $flavour end-to-end tests"
  SERVICE_BINARY="$root/build/$flavour/src/product-catalog-server" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider -p no:random_order "$root/tests/e2e"
  echo "=== $flavour browser tests"
  # One file at a time: every file runs the service and the database on their fixed ports.
  SERVICE_BINARY="$root/build/$flavour/src/product-catalog-server" \
    node --test --test-concurrency=1 "$root/tests/web/"
done

echo "=== tsan build"
"$root/scripts/build.sh" tsan
echo "=== tsan unit tests"
# Debian's driver libraries are not instrumented: their own ordering is invisible to the tool.
export TSAN_OPTIONS="halt_on_error=1:suppressions=$root/tests/database/tsan.supp:$symbolizer"
ctest --test-dir "$root/build/tsan" --output-on-failure -j "$(nproc)"
echo "=== tsan end-to-end tests of the connection layer, waiting requests, metrics and the database layer"
# The connection loops, requests suspended and resumed on their own loop from database
# threads, and the per-thread counters, in the real binary; the database layer's callers and
# workers against the fault peer, where the sanitizer's slowness widens the windows between
# threads.
SERVICE_BINARY="$root/build/tsan/src/product-catalog-server" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -p no:random_order \
  "$root/tests/e2e/test_http_server.py" "$root/tests/e2e/test_connection_layer.py" \
  "$root/tests/e2e/test_stop.py" "$root/tests/e2e/test_waiting_requests.py" \
  "$root/tests/e2e/test_metrics.py" "$root/tests/e2e/test_database_operations.py"
unset TSAN_OPTIONS

echo "=== Debian package: build, then install, systemd-analyze verify, remove in a throwaway root"
"$root/tests/package/test_package.sh"

echo "=== container image: built from Debian's packages, run read-only without capabilities, stopped; the Kubernetes manifest through podman"
"$root/tests/container/test_container.sh"

echo "=== rolling restart of three hosts behind nginx"
SERVICE_BINARY="$root/build/plain/src/product-catalog-server" "$root/tests/deployment/rolling_restart.py"
