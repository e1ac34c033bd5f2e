#!/usr/bin/env bash
# Writes the manual page of a program from its --help and --version with
# help2man, and a compressed copy beside it for installing.
# Usage: man-page.sh HELP2MAN PROGRAM PAGE ALL_PROGRAMS...
# ALL_PROGRAMS go into the page's SEE ALSO.
set -euo pipefail
help2man=$1 program=$2 page=$3
shift 3
name=$(basename "$program")
help=$("$program" --help)
# The NAME line: the first sentence of the help's first paragraph that is not
# the usage line (it may run over several lines), begun in lower case as
# manual pages have it.
what=$(awk '/^Usage:/ { if (text != "") exit; next }
            !NF { if (text != "") exit; next }
            { text = text (text == "" ? "" : " ") $0 }
            END { print text }' <<<"$help" | sed -e 's/\. .*//' -e 's/\.$//' -e 's/^./\L&/')
include=$(mktemp)
trap 'rm -f "$include"' EXIT
{
  echo '[SEE ALSO]'
  others=()
  for p in "$@"; do [ "$p" = "$name" ] || others+=("$p"); done
  for o in "${others[@]}"; do echo ".BR $o (1),"; done
  echo '.BR tesmora.toml (5)'
  echo '.PP'
  echo 'The README, the documents (configuring an application, running it as a'
  echo 'service) and the example applications are in share/doc/tesmora below the'
  echo 'installation prefix: /usr/share/doc/tesmora from the Debian package.'
} >"$include"
mkdir -p "$(dirname "$page")"
"$help2man" --no-info --section=1 --name="$what" --include="$include" --output="$page" "$program"
gzip -9nc "$page" >"$page.gz"
