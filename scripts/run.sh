#!/usr/bin/env bash
# Builds tesmora, builds the example plant (examples/plant/plant.toml) into
# build/examples/plant and runs it on the embedded kernel with its simulated
# PLC, printing every change of the plant's tags. Console commands can be
# typed while it runs (help lists them); quit or Ctrl-C stops it.
# Extra arguments go to tesmora (for example -d2, or --for 10).
# APP=DIR runs another, already built application directory instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
if [ -n "${APP:-}" ]; then
  exec build/bin/tesmora --app "$APP" -d "$@"
fi
build/bin/tesmora-ct build examples/plant/plant.toml --out build/examples/plant
exec build/bin/tesmora --app build/examples/plant -d --watch 'P1_*' "$@"
