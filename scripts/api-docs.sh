#!/usr/bin/env bash
# The API description docs/openapi.yaml, through the pinned tools in tools/:
#   scripts/api-docs.sh lint          checks it with the linter and a strict OpenAPI 3.1 schema
#                                     validator, and that docs/openapi.json is its bundled copy
#                                     (exit 1 on any problem)
#   scripts/api-docs.sh json          writes the bundled JSON copy docs/openapi.json
#   scripts/api-docs.sh html [FILE]   renders it to one self-contained page (default build/api.html)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/tools.sh" >/dev/null
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
bin="$root/tools/node_modules/.bin"
api="$root/docs/openapi.yaml"
bundled="$root/docs/openapi.json"

# The JSON copy for code generators: the validator's bundler reads the YAML strictly (YAML 1.2)
# and writes it only when it is a valid OpenAPI 3.1 description.
bundle() { "$bin/bundle-api" "$api" -t JSON -o "$1"; }

case "${1:-}" in
  lint)
    "$bin/redocly" lint --config "$root/docs/redocly.yaml" --max-problems 1000 "$api"
    echo "strict OpenAPI 3.1 schema validation:"
    "$bin/validate-api" "$api"
    fresh=$(mktemp)
    trap 'rm -f "$fresh"' EXIT
    bundle "$fresh"
    if ! cmp -s "$fresh" "$bundled"; then
      echo "docs/openapi.json is not the bundled copy of docs/openapi.yaml: run $0 json" >&2
      diff -u "$bundled" "$fresh" | head -40 >&2 || true
      exit 1
    fi
    echo "docs/openapi.json matches docs/openapi.yaml"
    ;;
  json) bundle "$bundled" ;;
  html)
    out="${2:-$root/build/api.html}"
    mkdir -p "$(dirname "$out")"
    "$bin/redocly" build-docs "$api" --config "$root/docs/redocly.yaml" --inlineBundle -o "$out"
    # The renderer's footer loads its logo from the network; offline it is a broken image. An
    # empty image fails at once without a request, and the renderer then leaves the logo out.
    sed -i 's#https://cdn\.redoc\.ly/redoc/logo-mini\(-full\)\?\.svg#data:,#g' "$out"
    ;;
  *) echo "usage: $0 lint | json | html [FILE]" >&2; exit 2 ;;
esac
