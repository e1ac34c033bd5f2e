#!/usr/bin/env bash
# Builds tesmora, builds the example plant (examples/plant/plant.toml) into
# build/examples/plant and runs it on the embedded kernel with its simulated
# PLC, printing every change of the plant's tags. Console commands can be
# typed while it runs (help lists them); quit or Ctrl-C stops it.
# Extra arguments go to tesmora (for example -d2, or --for 10).
# APP=DIR runs another, already built application directory instead.
# It builds only the two programs it runs; scripts/test.sh builds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
TARGETS="tesmora tesmora-ct" scripts/build.sh
bin=${BUILD_DIR:-build}/bin
if [ -n "${APP:-}" ]; then
  exec "$bin/tesmora" --app "$APP" -d "$@"
fi
"$bin/tesmora-ct" build examples/plant/plant.toml --out "${BUILD_DIR:-build}/examples/plant"
exec "$bin/tesmora" --app "${BUILD_DIR:-build}/examples/plant" -d --watch 'P1_*' "$@"
