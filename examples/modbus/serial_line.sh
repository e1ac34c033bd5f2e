#!/usr/bin/env bash
# A serial line for the plant: socat makes a pair of pseudo-terminals,
# /tmp/tesmora-plant/plc and /tmp/tesmora-plant/tesmora, and the plant's
# Modbus RTU server (plant_server.py --device) answers on the first; tesmora
# (run_serial.sh) drives the second. Ctrl-C stops both.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir=/tmp/tesmora-plant
command -v socat >/dev/null || { echo "serial_line.sh: socat is missing (apt-get install socat)" >&2; exit 1; }
mkdir -p -m 700 "$dir"
socat pty,raw,echo=0,ignoreeof,link="$dir/plc" pty,raw,echo=0,ignoreeof,link="$dir/tesmora" &
socat_pid=$!
trap 'kill "$socat_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -e "$dir/plc" ] && [ -e "$dir/tesmora" ] && break; sleep 0.05; done
echo "serial line: $dir/tesmora (the plant's server is on $dir/plc)"
/usr/bin/python3 "$here/plant_server.py" --device "$dir/plc" "$@"
