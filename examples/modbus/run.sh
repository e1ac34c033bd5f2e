#!/usr/bin/env bash
# Builds tesmora and the Modbus example (examples/modbus/plant.toml) into
# build/examples/modbus and runs it against the plant server of
# plant_server.py, printing every change of the plant's tags. Console
# commands can be typed while it runs (help lists them); quit or Ctrl-C
# stops it. Extra arguments go to tesmora (for example --for 10).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh
build/bin/tesmora-ct build examples/modbus/plant.toml --out build/examples/modbus
exec build/bin/tesmora --app build/examples/modbus -d --watch 'M_*' "$@"
