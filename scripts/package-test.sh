#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), unpacks it into a temporary
# root and checks it as a user gets it: its files and declared dependencies,
# no build path in its programs, the installed example run by the installed
# programs, the manual pages, and the service unit (checked with
# systemd-analyze where there is one, and its ExecStart run by hand with the
# unit's environment, standard input /dev/null and a stop by SIGTERM).
# Also checks the unstripped install of `cmake --install` for build paths.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build="$src/${BUILD_DIR:-build}"
deb=$(scripts/package.sh | tail -n1)

work=$(mktemp -d "${TMPDIR:-/tmp}/tesmora-package.XXXXXX")
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1" >&2; }
check() { # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

root="$work/root"
dpkg -x "$deb" "$root"
echo "package: $deb"

# --- Files -----------------------------------------------------------------
programs=()
for p in "$root"/usr/bin/*; do programs+=("$(basename "$p")"); done
has_files() {
  local f ok=0
  for f in usr/bin/tesmora usr/bin/tesmora-ct usr/share/tesmora/platform/msg/en/master.txt \
           usr/share/tesmora/platform/msg/en/tesmora.txt usr/share/tesmora/platform/install/fllang.lst \
           usr/share/doc/tesmora/README.md usr/share/doc/tesmora/examples/plant/plant.toml \
           usr/lib/systemd/system/tesmora@.service usr/lib/systemd/system/tesmora-mqtt@.service \
           etc/default/tesmora; do
    [ -e "$root/$f" ] || { echo "  missing /$f"; ok=1; }
  done
  for p in "${programs[@]}"; do
    [ -e "$root/usr/share/man/man1/$p.1.gz" ] || { echo "  no manual page for $p"; ok=1; }
  done
  return $ok
}
check "the package holds the programs, platform files, docs, pages and unit" has_files
check "/etc/default/tesmora is a conffile" \
  bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./conffiles | grep -qx /etc/default/tesmora"
check "the maintainer scripts are sound shell" \
  bash -c "cd '$work' && dpkg-deb -e '$deb' control && sh -n control/postinst && sh -n control/prerm && sh -n control/postrm"

# Every library the programs need comes from a package that Depends names.
deps_cover_libraries() {
  local depends names lib path owner ok=0
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "  Depends: $depends"
  names=$(tr '|,' '\n\n' <<<"$depends" | awk 'NF { print $1 }')
  for lib in $(objdump -p "$root"/usr/bin/* | awk '$1 == "NEEDED" { print $2 }' | sort -u); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
    # dpkg knows a library by the path its package ships, which may lie
    # behind a link (/lib -> /usr/lib).
    owner=$( (dpkg -S "$path" || dpkg -S "$(readlink -f "$path")") 2>/dev/null | head -n1 | cut -d: -f1)
    if [ -z "$owner" ] || ! grep -Fxq "$owner" <<<"$names"; then
      echo "  $lib ($path, package '${owner:-none}') is not in Depends"
      ok=1
    fi
  done
  return $ok
}
check "Depends names the package of every library the programs need" deps_cover_libraries

# No path of the build machine in a program: neither in the package's nor in
# an unstripped `cmake --install`.
no_build_paths() {
  local f ok=0
  for f in "$@"; do
    if strings -a "$f" | grep -Fq -e "$src" -e "$build"; then
      echo "  $f names $src or $build"
      ok=1
    fi
  done
  return $ok
}
cmake --install "$build" --prefix "$work/prefix" >/dev/null
check "no build path in the package's programs" no_build_paths "$root"/usr/bin/*
check "no build path in the programs of cmake --install" no_build_paths "$work/prefix"/bin/*
check "cmake --install puts the platform files in share/tesmora/platform" \
  test -f "$work/prefix/share/tesmora/platform/msg/en/master.txt"

# --- The example, run from the installed files --------------------------------
# Nothing may point the programs at the build tree.
run_env=(env -u FLPATH -u FLAPP -u FLDOMAIN -u FLNAME -u TESMORA_KERNEL_REFUSE)
stop_text=$(awk '$1 == "STOP" { $1 = ""; sub(/^ +/, ""); print; exit }' \
            "$root/usr/share/tesmora/platform/msg/en/tesmora.txt")
run_text=$(awk '$1 == "RUN" { $1 = ""; sub(/^ +/, ""); print; exit }' \
           "$root/usr/share/tesmora/platform/msg/en/tesmora.txt")
app="$work/plant"
"${run_env[@]}" "$root/usr/bin/tesmora-ct" build "$root/usr/share/doc/tesmora/examples/plant/plant.toml" \
  --out "$app" >"$work/ct.out" 2>&1 || { cat "$work/ct.out"; fail "tesmora-ct builds the installed example"; }
# A run's output: status 0, the RUN and STOP reports, live values from the
# simulated PLC on the watch.
ran_well() { # ran_well STATUS OUTPUT
  local ok=0
  [ "$1" -eq 0 ] || { echo "  exit status $1"; ok=1; }
  grep -Fq "$run_text" "$2" || { echo "  no '$run_text'"; ok=1; }
  grep -Fq "$stop_text" "$2" || { echo "  no '$stop_text'"; ok=1; }
  grep -Eq '^watch P1_COUNTER = [0-9]+ \(by TESMORA\)' "$2" || { echo "  no live P1_COUNTER"; ok=1; }
  grep -Eq '^watch P1_LEVEL = [0-9.]+ \(by TESMORA\)' "$2" || { echo "  no live P1_LEVEL"; ok=1; }
  [ $ok -eq 0 ] || sed 's/^/  | /' "$2"
  return $ok
}
status=0
"${run_env[@]}" "$root/usr/bin/tesmora" --app "$app" -d --watch 'P1_*' --for 3 </dev/null \
  >"$work/run.out" 2>&1 || status=$?
check "the installed tesmora runs the installed example for 3 s: status 0, live values, STOP" \
  ran_well "$status" "$work/run.out"

# --- Manual pages ----------------------------------------------------------
pages_show() {
  local p ok=0
  for p in "${programs[@]}"; do
    LC_ALL=C MANPAGER=cat man -l "$root/usr/share/man/man1/$p.1.gz" 2>&1 | grep -q "^NAME" \
      || { echo "  man -l shows no page for $p"; ok=1; }
  done
  return $ok
}
check "man -l shows the page of every program" pages_show

# --- The service unit -----------------------------------------------------
unit="$root/usr/lib/systemd/system/tesmora@.service"
if command -v systemd-analyze >/dev/null; then
  # The instance's unit as systemd would load it, naming the unpacked
  # programs; its man: link is looked up among the unpacked pages.
  mkdir -p "$work/units"
  sed "s|/usr/bin/|$root/usr/bin/|g" "$unit" >"$work/units/tesmora@plant.service"
  verify_unit() {
    local out
    out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$work/units/tesmora@plant.service" 2>&1) || true
    [ -z "$out" ] || { echo "$out" | sed 's/^/  | /'; return 1; }
  }
  check "systemd-analyze verify finds nothing wrong with the unit" verify_unit
  # The MQTT bridge's unit, the same way.
  sed "s|/usr/bin/|$root/usr/bin/|g" "$root/usr/lib/systemd/system/tesmora-mqtt@.service" \
    >"$work/units/tesmora-mqtt@plant.service"
  verify_mqtt_unit() {
    local out
    out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$work/units/tesmora-mqtt@plant.service" 2>&1) || true
    [ -z "$out" ] || { echo "$out" | sed 's/^/  | /'; return 1; }
  }
  check "systemd-analyze verify finds nothing wrong with the MQTT bridge's unit" verify_mqtt_unit
else
  echo "skipped: systemd-analyze verify (no systemd-analyze here)"
fi

# ExecStart by hand, as systemd runs it for tesmora@plant: the unit's
# Environment= (with %i), then its environment files (the shipped settings,
# and the instance's file, here one pointing FLAPP at the example), the
# command line with $VARIABLES split at blanks, standard input /dev/null,
# and SIGTERM to stop it.
unit_values() { sed -n "s/^$1=//p" "$unit" | sed 's/%i/plant/g'; }
cat >"$work/plant.env" <<ENV
FLAPP=$app
TESMORA_OPTIONS="-d --watch P1_*"
ENV
exec_start=$(unit_values ExecStart | sed "s|^/usr/bin/|$root/usr/bin/|")
service_status=0
(
  unset FLPATH FLAPP FLDOMAIN FLNAME TESMORA_KERNEL_REFUSE
  set -a
  while IFS= read -r kv; do export "$kv"; done < <(unit_values Environment)
  # shellcheck disable=SC1090,SC1091
  . "$root/etc/default/tesmora"
  . "$work/plant.env"
  set +a
  # systemd splits an unquoted $VARIABLE at blanks and expands no patterns.
  set -f
  eval "cmd=($exec_start)"
  exec "${cmd[@]}" </dev/null
) >"$work/service.out" 2>&1 &
pid=$!
# Stopped once live values arrived (at most 30 s).
for _ in $(seq 300); do
  grep -q '^watch P1_LEVEL' "$work/service.out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || service_status=$?
pid=""
check "the unit's ExecStart runs the application with stdin /dev/null; SIGTERM: STOP, status 0" \
  ran_well "$service_status" "$work/service.out"

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
