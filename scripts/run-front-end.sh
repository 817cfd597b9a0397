#!/usr/bin/env bash
# Serves the browser front end (web/) on http://localhost:8090 and runs the service on port 8080
# as scripts/run-service.sh does (with the in-memory database stand-in when no database listens
# on 127.0.0.1:27017). The page is another origin than the service, as a real front end is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
/usr/bin/python3 -m http.server 8090 --bind 127.0.0.1 --directory "$root/web" >&2 &
pages=$!
trap 'kill $pages 2>/dev/null' EXIT
echo "Front end: http://localhost:8090/ (service address http://localhost:8080)" >&2
"$root/scripts/run-service.sh"
