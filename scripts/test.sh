#!/usr/bin/env bash
# Builds and runs every test. SANITIZE=1 uses the AddressSanitizer and
# UndefinedBehaviorSanitizer build in build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=build-asan
  scripts/build.sh -DTESMORA_SANITIZE=ON -DTESMORA_BENCH=OFF
else
  export BUILD_DIR="${BUILD_DIR:-build}"
  scripts/build.sh
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)"
