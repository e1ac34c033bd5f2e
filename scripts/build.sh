#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build/) with warnings as
# errors; extra arguments go to cmake. JOBS (default: the number of CPUs)
# limits the parallel compiles. TARGETS (blank-separated) builds only those
# targets and what they need; default: everything, tests and benchmarks too.
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/deps.sh"
dir="${BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja -DTESMORA_WERROR=ON "$@" >/dev/null
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}" "${targets[@]}"
