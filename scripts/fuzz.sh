#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/*.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, then runs
# each for FUZZ_SECONDS (default 30) seconds from its seeds in
# fuzz/seeds/<target>/, as many at a time as JOBS (default: the number of
# CPUs). Fails when any target finds a crash, a leak, a sanitizer report or
# a hang; the input that did it is left in build-fuzz/crashes/<target>/ and
# the run's output in build-fuzz/fuzz_<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build-fuzz
jobs="${JOBS:-$(nproc)}"
seconds="${FUZZ_SECONDS:-30}"
names=()
for src in fuzz/*.cpp; do names+=("$(basename "$src" .cpp)"); done

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTESMORA_FUZZ=ON \
  -DTESMORA_TESTS=OFF -DTESMORA_BENCH=OFF -DTESMORA_WERROR=ON >/dev/null
cmake --build "$dir" --parallel "$jobs" --target "${names[@]/#/fuzz_}"

export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Runs one target; writes what it found to $dir/fuzz_<name>.result, which
# ends with "ok" when the target found nothing.
fuzz_one() {
  local name=$1 seeds="fuzz/seeds/$1" result="$dir/fuzz_$1.result"
  if [ ! -d "$seeds" ]; then
    echo "fuzz_$name: no seeds in $seeds" >"$result"
    return
  fi
  # New inputs go to a corpus of this run only; the seeds stay as committed.
  local corpus="$dir/corpus/$name" crashes="$dir/crashes/$name" log="$dir/fuzz_$name.log"
  rm -rf "$corpus" "$crashes"
  mkdir -p "$corpus" "$crashes"
  local extra=()
  # Its messages carry their own lengths: inputs of every length from the start.
  [ "$name" = partner_message ] && extra+=(-len_control=0)
  if "$dir/bin/fuzz_$name" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" "${extra[@]}" \
      "$corpus" "$seeds" >"$log" 2>&1; then
    local runs
    runs=$(grep -m1 -o 'number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    printf 'fuzz_%s: %s runs in %s s, no failure\nok\n' "$name" "$runs" "$seconds" >"$result"
  else
    { echo "fuzz_$name: FAILED (input in $crashes/, output in $log):"; tail -n 40 "$log"; } >"$result"
  fi
}

for name in "${names[@]}"; do
  rm -f "$dir/fuzz_$name.result"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  fuzz_one "$name" &
done
wait
failed=()
for name in "${names[@]}"; do
  result="$dir/fuzz_$name.result"
  if [ -f "$result" ] && [ "$(tail -n 1 "$result")" = ok ]; then
    head -n 1 "$result"
  else
    cat "$result" 2>/dev/null || echo "fuzz_$name: no result"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
