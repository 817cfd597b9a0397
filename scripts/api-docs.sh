#!/usr/bin/env bash
# The API description docs/openapi.yaml, through the pinned linter in tools/:
#   scripts/api-docs.sh lint          checks it (exit 1 on any problem)
#   scripts/api-docs.sh html [FILE]   renders it to one self-contained page (default build/api.html)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/tools.sh" >/dev/null
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
redocly=("$root/tools/node_modules/.bin/redocly")
api="$root/docs/openapi.yaml"

case "${1:-}" in
  lint) "${redocly[@]}" lint --config "$root/docs/redocly.yaml" --max-problems 1000 "$api" ;;
  html)
    out="${2:-$root/build/api.html}"
    mkdir -p "$(dirname "$out")"
    "${redocly[@]}" build-docs "$api" --config "$root/docs/redocly.yaml" --inlineBundle -o "$out"
    ;;
  *) echo "usage: $0 lint | html [FILE]" >&2; exit 2 ;;
esac
