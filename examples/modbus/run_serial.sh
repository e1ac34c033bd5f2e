#!/usr/bin/env bash
# Builds tesmora and the serial Modbus example (plant_serial.toml) into
# build/examples/modbus-serial and runs it on the line of serial_line.sh,
# printing every change of the plant's tags. Extra arguments go to tesmora
# (for example --for 10).
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/build.sh
build/bin/tesmora-ct build examples/modbus/plant_serial.toml --out build/examples/modbus-serial
exec build/bin/tesmora --app build/examples/modbus-serial -d --watch 'M_*' "$@"
