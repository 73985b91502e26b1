#!/usr/bin/env bash
# Builds the concurrency-heavy tests with clang-16's ThreadSanitizer (in
# build-tsan/) and runs them: the relay and hub (test_relay), the notifier
# (test_notify), the HTTP server (test_http) and the API tests that drive
# the limiters and lockouts (test_api's frame, limiter and sign-in cases).
# Not part of CI: a TSan build of these takes longer than CI's budget allows.
#
#   ./scripts/tsan.sh [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang++-16 >/dev/null || ./scripts/install-deps.sh fuzz
# Boost 1.81's ssl_stream declares its WebSocket teardown hook twice with a
# constrained parameter, and clang takes the two for different functions
# (an ambiguous call; g++ accepts it). A copy of that one header with a plain
# parameter, searched before the system's, settles it for this build only.
compat=build-tsan/compat
mkdir -p "$compat/boost/beast/ssl"
sed 's/BOOST_BEAST_ASYNC_TPARAM1 TeardownHandler/class TeardownHandler/' \
  /usr/include/boost/beast/ssl/ssl_stream.hpp >"$compat/boost/beast/ssl/ssl_stream.hpp"
if [ ! -f build-tsan/build.ninja ]; then
  # -O1: TSan's own advice, and Asio's templates at -O2 under TSan take
  # several times longer to build.
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DORBLAT_TESTS=ON -DORBLAT_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -O1 -I$PWD/$compat" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
fi
targets="${TSAN_TARGETS:-test_relay test_notify test_http test_api}"
cmake --build build-tsan --target $targets -j "${JOBS:-2}"
# Reports fail the test that caused them; suppressions would go in tsan.supp.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
cd build-tsan
ctest --output-on-failure -j 1 -R '^(RelayTest|Churn|NotifierTest|HttpServer|ServerFixture|Router|Frame|NodeApi)\.' "$@"
