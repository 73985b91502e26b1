#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
# ORBLAT_TEST_OPTIMIZED=1 runs the suite in the optimised build (build/) too.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh test
if [ -f tests/browser/package.json ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --silent)
fi
jobs="$(nproc)"
# Each phase's time, so a slow CI run shows where its minutes went.
phase() { echo "== $1 (${SECONDS}s since start)"; }
phase "packages and npm ready"

BUILD_DIR=build-asan ./scripts/build.sh -DORBLAT_TESTS=ON -DORBLAT_SANITIZE=ON -DORBLAT_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
phase "sanitizer build done"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs" --timeout 600 -E "${ORBLAT_ASAN_EXCLUDE:-^$}")
phase "sanitizer suite passed"

if [ "${ORBLAT_TEST_OPTIMIZED:-}" = "1" ]; then
  BUILD_DIR=build ./scripts/build.sh -DORBLAT_TESTS=ON
  (cd build && ctest --output-on-failure -j "$jobs" --timeout 300)
fi
