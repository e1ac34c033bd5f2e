#!/usr/bin/env bash
# Builds tesmora and runs the example application on the embedded kernel.
# Ctrl-C stops it. Extra arguments go to tesmora (for example -d2).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
app="${APP:-examples/empty}"
exec build/bin/tesmora --app "$app" -d "$@"
