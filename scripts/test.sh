#!/usr/bin/env bash
# Builds and runs every test. SANITIZE=1 uses the AddressSanitizer and
# UndefinedBehaviorSanitizer build in build-asan/. BUILD_TYPE sets the CMake
# build type (for example Release; give it its own BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
[ -n "${BUILD_TYPE:-}" ] && args+=("-DCMAKE_BUILD_TYPE=$BUILD_TYPE")
if [ "${SANITIZE:-0}" = 1 ]; then
  export BUILD_DIR=build-asan
  scripts/build.sh -DTESMORA_SANITIZE=ON -DTESMORA_BENCH=OFF "${args[@]}"
else
  export BUILD_DIR="${BUILD_DIR:-build}"
  scripts/build.sh "${args[@]}"
fi
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "${JOBS:-$(nproc)}"
