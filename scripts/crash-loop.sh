#!/usr/bin/env bash
# Kills the real server with SIGKILL at random moments under a real load,
# fifty times in a row (or as many as given), restarting it each time; after
# every restart the database must pass its integrity check, hold every
# acknowledged write, and the server must answer within a second.
#
#   ./scripts/crash-loop.sh [kills] [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
kills="${1:-50}"
build="${2:-build}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DORBLAT_TESTS=ON >/dev/null
cmake --build "$build" --target test_app orblat-server -j "${JOBS:-2}"
ORBLAT_BINARY_DIR="$PWD/$build" ORBLAT_CRASH_KILLS="$kills" ORBLAT_CRASH_START_LIMIT_MS="${START_LIMIT_MS:-1000}" \
  "$build/tests/app/test_app" --gtest_filter='CrashLoop.*'
