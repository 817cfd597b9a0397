#!/usr/bin/env bash
# Runs clang-tidy 19 with the checks of .clang-tidy over the sources of src/ and tests/, through
# the compile commands of a build (build/plain by default, or the directory given), and fails on
# any finding. Coroutines must take no reference parameters: a temporary argument would die at
# the caller's first suspension while the coroutine still uses it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/plain}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json (build it first: scripts/build.sh plain)" >&2
  exit 2
fi
run-clang-tidy-19 -quiet -p "$build" -j "${JOBS:-4}" "^$root/(src|tests)/.*\.cpp$"

# The layout of .clang-format, checked on every C++ file of the tree: reformat with
# `git ls-files '*.cpp' '*.h' | xargs clang-format-16 -i`.
cd "$root"
git ls-files '*.cpp' '*.h' | xargs clang-format-16 --dry-run --Werror
