#!/usr/bin/env bash
# Builds the Debian package of tesmora with CPack from the build in BUILD_DIR
# (default build/, built first) and prints the package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${BUILD_DIR:-build}"
scripts/build.sh >&2
rm -f "$dir"/package/tesmora_*.deb
(cd "$dir" && cpack -G DEB) >&2
deb=$(ls "$dir"/package/tesmora_*.deb)
echo "$PWD/$deb"
