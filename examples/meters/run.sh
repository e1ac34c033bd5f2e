#!/usr/bin/env bash
# Runs the ten-meter example (meters.toml beside this script) against the
# ten meters of meters_server.py, printing every change of their tags.
# Console commands can be typed while it runs (help lists them); quit or
# Ctrl-C stops it. Extra arguments go to tesmora (for example --for 10).
#
# In a source tree it builds tesmora first and builds the description into
# build/examples/meters; installed (/usr/share/doc/tesmora/examples/meters)
# it takes the programs on PATH and builds the description into a temporary
# directory, removed when tesmora ends. PORT=N talks to a server started with
# --port N instead of 5020.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${PORT:-5020}
[[ $port =~ ^[0-9]+$ ]] || { echo "run.sh: PORT must be a number, not '$port'" >&2; exit 2; }
if [ -f "$here/../../scripts/build.sh" ]; then
  cd "$here/../.."
  TARGETS="tesmora tesmora-ct" scripts/build.sh
  bin=${BUILD_DIR:-build}/bin
  out=${BUILD_DIR:-build}/examples/meters
else
  tesmora=$(command -v tesmora) || { echo "run.sh: no tesmora on PATH (install the package)" >&2; exit 1; }
  bin=$(dirname "$tesmora")
  out=$(mktemp -d "${TMPDIR:-/tmp}/tesmora-meters.XXXXXX")
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"
sed "s/^  port = 5020\$/  port = $port/" "$here/meters.toml" >"$out/meters.toml"
"$bin/tesmora-ct" build "$out/meters.toml" --out "$out"
status=0
"$bin/tesmora" --app "$out" -d --watch 'MTR*' "$@" || status=$?
exit $status
