#!/usr/bin/env bash
# Runs the serial Modbus example (plant_serial.toml beside this script) on
# the line of serial_line.sh, printing every change of the plant's tags.
# Console commands can be typed while it runs; quit or Ctrl-C stops it.
# Extra arguments go to tesmora (for example --for 10).
#
# In a source tree it builds tesmora and tesmora-ct first and builds the
# description into build/examples/modbus-serial; installed
# (/usr/share/doc/tesmora/examples/modbus) it takes the programs on PATH and
# builds the description into a temporary directory, removed when tesmora
# ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -f "$here/../../scripts/build.sh" ]; then
  cd "$here/../.."
  TARGETS="tesmora tesmora-ct" scripts/build.sh
  bin=${BUILD_DIR:-build}/bin
  out=${BUILD_DIR:-build}/examples/modbus-serial
else
  tesmora=$(command -v tesmora) || { echo "run_serial.sh: no tesmora on PATH (install the package)" >&2; exit 1; }
  bin=$(dirname "$tesmora")
  out=$(mktemp -d "${TMPDIR:-/tmp}/tesmora-modbus-serial.XXXXXX")
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"
"$bin/tesmora-ct" build "$here/plant_serial.toml" --out "$out"
status=0
"$bin/tesmora" --app "$out" -d --watch 'M_*' "$@" || status=$?
exit $status
