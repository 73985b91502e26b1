#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 and libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer (in build-fuzz/) and runs each for a while.
#
#   ./scripts/fuzz.sh [seconds-per-target] [target...]
#
# Each target starts from its seed corpus (fuzz/corpus/<target>/) and grows a
# working corpus in build-fuzz/corpus/<target>/; crashes land in
# build-fuzz/crashes/<target>/. Copy a fixed crash's input into the seed
# corpus so the suite keeps replaying it. The summary of each run is
# appended to build-fuzz/fuzz-runs.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
all=(websocket_frames node_records json_reader addresses config_file http_target geo_table forwarded_for import_file)
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all[@]}")

command -v clang++-16 >/dev/null || ./scripts/install-deps.sh fuzz
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORBLAT_FUZZ=ON -DORBLAT_TESTS=OFF -DORBLAT_BENCH=OFF >/dev/null
fi
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}" -j "${JOBS:-2}"

export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}"
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
  log="build-fuzz/$t.log"
  echo "== $t for ${seconds}s"
  set +e
  nice -n "${NICE:-10}" "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/crashes/$t/" -rss_limit_mb=2048 -max_len=65600 \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
  crashes=$(find "build-fuzz/crashes/$t" -type f | wc -l)
  line="$(date -u +%FT%TZ) $t seconds=$seconds execs=$execs cov=$cov exit=$rc crash-files=$crashes"
  echo "$line" | tee -a build-fuzz/fuzz-runs.txt
done
