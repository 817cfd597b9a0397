#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (AddressSanitizer and UndefinedBehaviorSanitizer)
# into build/fuzz (or BUILD_DIR) and runs each for the given number of seconds (60 by default).
# Corpora grow in fuzz/corpus-<target>/ (not committed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds="${1:-60}"
"$root/scripts/setup.sh"
build="${BUILD_DIR:-$root/build/fuzz}"
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DBUILD_FUZZERS=ON -DBUILD_TESTS=OFF -DSANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" \
  --target fuzz_request_head fuzz_chunked_body fuzz_protocol_loop json_reader_fuzzer stored_form_fuzzer \
  fuzz_connection_string

run() {
  local target=$1 binary=$2
  shift 2
  local corpus="$root/fuzz/corpus-$target"
  mkdir -p "$corpus"
  echo "=== $target for ${seconds}s"
  "$binary" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "$@"
}
run fuzz_request_head "$build/fuzz/service/fuzz_request_head"
run fuzz_chunked_body "$build/fuzz/service/fuzz_chunked_body"
run fuzz_protocol_loop "$build/fuzz/service/fuzz_protocol_loop" "$root/fuzz/service/seeds/stream"
run json_reader_fuzzer "$build/fuzz/products/json_reader_fuzzer" "$root/fuzz/products/seeds/json"
run stored_form_fuzzer "$build/fuzz/products/stored_form_fuzzer" "$root/fuzz/products/seeds/bson"
run fuzz_connection_string "$build/fuzz/database/fuzz_connection_string" "$root/fuzz/database/seeds"
