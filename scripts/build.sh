#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build/) with warnings as
# errors; extra arguments go to cmake. JOBS (default: the number of CPUs)
# limits the parallel compiles.
set -euo pipefail
cd "$(dirname "$0")/.."
"$PWD/scripts/deps.sh"
dir="${BUILD_DIR:-build}"
cmake -S . -B "$dir" -G Ninja -DTESMORA_WERROR=ON "$@" >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}"
