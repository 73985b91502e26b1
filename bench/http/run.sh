#!/usr/bin/env bash
# Drives the HTTP frame with wrk: a small built-in file and a JSON 404.
#   bench/http/run.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
secs="${2:-10}"
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
dir="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
port=$((20000 + RANDOM % 20000))
(cd "$dir" && exec "$OLDPWD/$build/src/orblat-server" -addr "127.0.0.1:$port" -log error >/dev/null) &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
for path in /css/app.css /api/nothing; do
  echo "== GET $path"
  wrk -t2 -c64 -d"${secs}s" "http://127.0.0.1:$port$path" | grep -E 'Requests/sec|Latency|Non-2xx'
done
