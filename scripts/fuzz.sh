#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, then runs
# each for FUZZ_SECONDS (default 30) seconds from its seeds in
# fuzz/seeds/<target>/. Fails when any target finds a crash, a leak, a
# sanitizer report or a hang; the input that did it is left in
# build-fuzz/crashes/<target>/ and the run's output in build-fuzz/fuzz_<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTESMORA_FUZZ=ON \
  -DTESMORA_TESTS=OFF -DTESMORA_BENCH=OFF -DTESMORA_WERROR=ON >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}"

seconds="${FUZZ_SECONDS:-30}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  seeds="fuzz/seeds/$name"
  if [ ! -d "$seeds" ]; then
    echo "fuzz_$name: no seeds in $seeds"
    failed+=("$name")
    continue
  fi
  # New inputs go to a corpus of this run only; the seeds stay as committed.
  corpus="$dir/corpus/$name"
  crashes="$dir/crashes/$name"
  rm -rf "$corpus" "$crashes"
  mkdir -p "$corpus" "$crashes"
  extra=()
  # Its messages carry their own lengths: inputs of every length from the start.
  [ "$name" = partner_message ] && extra+=(-len_control=0)
  log="$dir/fuzz_$name.log"
  if "$dir/bin/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" "${extra[@]}" \
      "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz_$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds} s, no failure"
  else
    echo "fuzz_$name: FAILED (input in $crashes/, output in $log):"
    tail -n 40 "$log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
