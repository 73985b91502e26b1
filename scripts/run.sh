#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server on its defaults:
# config.json and data/ are created beside this repository on first start.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh build
ORBLAT_TESTS=OFF ./scripts/build.sh -DORBLAT_TESTS=OFF
exec ./build/src/orblat-server -config config.json "$@"
