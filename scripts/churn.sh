#!/usr/bin/env bash
# The relay's soak: 1,000 links opened and closed in waves for ten minutes,
# with traffic between them; afterwards no session, coroutine, connection or
# descriptor may be left, and resident memory must be within 10 % of its
# level after the first pass over every machine.
#
#   ./scripts/churn.sh [seconds] [links] [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
links="${2:-1000}"
build="${3:-build}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DORBLAT_TESTS=ON >/dev/null
cmake --build "$build" --target test_relay -j "${JOBS:-2}"
ORBLAT_CHURN_SECONDS="$seconds" ORBLAT_CHURN_LINKS="$links" ORBLAT_CHURN_WAVE="${WAVE:-100}" \
  "$build/tests/relay/test_relay" --gtest_filter='Churn.*'
