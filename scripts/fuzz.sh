#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 and libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer (in build-fuzz/) and runs each for a while.
#
#   ./scripts/fuzz.sh [cpu-seconds-per-target] [target...]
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

# With autogroup scheduling a niced process still gets its session's fair
# share against other sessions: give the whole session the same rank.
if [ -w /proc/self/autogroup ]; then echo "${NICE:-10}" >/proc/self/autogroup 2>/dev/null || true; fi
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}"
# The budget is CPU time: a niced run on a busy machine goes on until the
# target has had its seconds of processor, in as many runs as that takes.
# `times` must run in this shell (a subshell starts with no children's time).
cpu_of() { # user+sys seconds of this shell's finished children, into $cpu
  times >build-fuzz/.times.$$
  cpu=$(tail -1 build-fuzz/.times.$$ | awk '{ split($1,u,"m"); split($2,s,"m"); print int(u[1]*60+u[2]+s[1]*60+s[2]) }')
}
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
  log="build-fuzz/$t.log"
  echo "== $t for ${seconds} CPU-s"
  : >"$log"
  used=0 execs=0 rc=0
  while [ "$used" -lt "$seconds" ]; do
    cpu_of; before=$cpu
    set +e
    nice -n "${NICE:-10}" "build-fuzz/fuzz/fuzz_$t" -max_total_time="$((seconds - used))" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/crashes/$t/" -rss_limit_mb=2048 -max_len=65600 \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t" >>"$log" 2>&1
    rc=$?
    set -e
    cpu_of; used=$((used + cpu - before))
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || echo 0)
    execs=$((execs + n))
    [ "$rc" -eq 0 ] || break
    # A run that got almost no processor still counts its wall time against
    # -max_total_time; stop looping only when the CPU budget is spent.
  done
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo '?')
  # slow-unit files are inputs that took long in wall time: on a busy
  # machine a niced run writes them for nothing; they are listed apart.
  crashes=$(find "build-fuzz/crashes/$t" -type f ! -name 'slow-unit-*' | wc -l)
  slow=$(find "build-fuzz/crashes/$t" -type f -name 'slow-unit-*' | wc -l)
  line="$(date -u +%FT%TZ) $t cpu-seconds=$used execs=$execs cov=$cov exit=$rc crash-files=$crashes slow-units=$slow"
  echo "$line" | tee -a build-fuzz/fuzz-runs.txt
done
rm -f build-fuzz/.times.$$
