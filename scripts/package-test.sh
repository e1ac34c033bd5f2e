#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), unpacks it into a temporary
# root and checks it as a user gets it: its files and declared dependencies,
# no build path in its programs, the installed example run by the installed
# programs, the manual pages, and the service units (checked with
# systemd-analyze where there is one, for their syntax and their sandbox,
# and their ExecStart run by hand with the unit's environment, standard input
# /dev/null and a stop by SIGTERM).
# Also checks the unstripped install of `cmake --install` for build paths.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build="$src/${BUILD_DIR:-build}"
deb=$(scripts/package.sh | tail -n1)

work=$(mktemp -d "${TMPDIR:-/tmp}/tesmora-package.XXXXXX")
pid=""
pids=()  # the other processes it started: servers, units run by hand
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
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
           usr/lib/systemd/system/tesmora@.service etc/default/tesmora \
           usr/lib/systemd/system/tesmora-partner@.service usr/lib/systemd/system/tesmora-modbus@.service usr/lib/systemd/system/tesmora-mqtt@.service \
           usr/lib/systemd/system/tesmora-web@.service usr/share/man/man5/tesmora.toml.5.gz \
           usr/share/doc/tesmora/examples/modbus/plant.toml usr/share/doc/tesmora/examples/modbus/plant_server.py \
           usr/share/doc/tesmora/examples/modbus/run.sh; do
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
check "Suggests names what the optional parts need: redis-server, python3-pymodbus" \
  bash -c "dpkg-deb -f '$deb' Suggests | tr ',' '\n' | awk '{ print \$1 }' | sort | tr '\n' ' ' | grep -qx 'python3-pymodbus redis-server '"
check "the maintainer scripts are sound shell" \
  bash -c "cd '$work' && dpkg-deb -e '$deb' control && sh -n control/postinst && sh -n control/prerm && sh -n control/postrm"
# A removal stops, and an upgrade restarts, the instances of every unit the
# package ships.
scripts_name_every_unit() {
  local f u ok=0
  for f in "$root"/usr/lib/systemd/system/*@.service; do
    u=$(basename "$f" .service)
    grep -Fq "'$u*.service'" "$work/control/prerm" || { echo "  prerm does not stop $u"; ok=1; }
    grep -A3 'try-restart' "$work/control/postinst" | grep -Fq "'$u*.service'" \
      || { echo "  postinst does not try-restart $u"; ok=1; }
  done
  return $ok
}
check "prerm and the upgrade's try-restart name every unit" scripts_name_every_unit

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
  verify_unit() { # verify_unit NAME: the package's NAME@.service
    local out
    sed "s|/usr/bin/|$root/usr/bin/|g" "$root/usr/lib/systemd/system/$1@.service" >"$work/units/$1@plant.service"
    out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$work/units/$1@plant.service" 2>&1) || true
    [ -z "$out" ] || { echo "$out" | sed 's/^/  | /'; return 1; }
  }
  # Each unit keeps its program in a sandbox: an exposure below 5 ("OK").
  secured_unit() { # secured_unit NAME
    local out
    out=$(systemd-analyze security --offline=yes --threshold=49 "$work/units/$1@plant.service" 2>&1) \
      || { echo "$out" | tail -n1 | sed 's/^/  | /'; return 1; }
  }
  for u in tesmora tesmora-partner tesmora-modbus tesmora-mqtt tesmora-web; do
    check "systemd-analyze verify finds nothing wrong with $u@.service" verify_unit "$u"
    check "systemd-analyze security rates $u@.service below 5" secured_unit "$u"
  done
else
  echo "skipped: systemd-analyze verify (no systemd-analyze here)"
fi

# ExecStart by hand, as systemd runs it for tesmora@plant: the unit's
# Environment= (with %i), then its environment files (the shipped settings,
# and the instance's file, here one pointing FLAPP at the example), the
# command line with $VARIABLES split at blanks, standard input /dev/null,
# and SIGTERM to stop it.
# The options are the watch the shipped settings file shows, as a user
# takes it from there.
settings="$root/etc/default/tesmora"
shown_options=$(sed -n 's/^#\(TESMORA_OPTIONS=.*--watch.*\)$/\1/p' "$settings" | head -n1)
settings_show_a_working_watch() {
  [ -n "$shown_options" ] || { echo "  no TESMORA_OPTIONS example with --watch"; return 1; }
  ! grep -n -e "--watch '" -e '--watch "' "$settings" || { echo "  a quoted pattern inside the value"; return 1; }
}
check "/etc/default/tesmora shows a --watch in a form the service passes on as it stands" settings_show_a_working_watch
cat >"$work/plant.env" <<ENV
FLAPP=$app
$shown_options
ENV
# unit_start UNIT ENVFILE OUT: the unit's ExecStart for instance plant, by
# hand as systemd runs it, in the background ($! its process).
unit_start() {
  local unit_file=$1 env_file=$2 out=$3
  unit_values() { sed -n "s/^$1=//p" "$unit_file" | sed 's/%i/plant/g'; }
  local exec_start
  exec_start=$(unit_values ExecStart | sed "s|^/usr/bin/|$root/usr/bin/|")
  (
    unset FLPATH FLAPP FLDOMAIN FLNAME TESMORA_KERNEL_REFUSE TESMORA_KERNEL
    set -a
    while IFS= read -r kv; do export "$kv"; done < <(unit_values Environment)
    # shellcheck disable=SC1090,SC1091
    . "$settings"
    . "$env_file"
    set +a
    # systemd splits an unquoted $VARIABLE at blanks, passes ${VARIABLE} as
    # one word, and expands no patterns.
    set -f
    exec_start=$(sed -e 's/\${\([A-Z_]*\)}/"${\1}"/g' <<<"$exec_start")
    eval "cmd=($exec_start)"
    exec "${cmd[@]}" </dev/null
  ) >"$out" 2>&1 &
}
# stop_when_live OUT: stops the task $pid by SIGTERM once live values arrived
# in OUT (at most 30 s); its exit status goes to $stopped_status.
stop_when_live() {
  for _ in $(seq 300); do
    grep -q '^watch P1_LEVEL' "$1" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  stopped_status=0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || stopped_status=$?
  pid=""
}
unit_start "$unit" "$work/plant.env" "$work/service.out"
pid=$!
stop_when_live "$work/service.out"
service_status=$stopped_status
check "the unit's ExecStart runs the application with stdin /dev/null; SIGTERM: STOP, status 0" \
  ran_well "$service_status" "$work/service.out"

# --- The partners' unit on a shared kernel ----------------------------------
# A Redis server of its own on a socket in the scratch directory; the
# installed tesmora-kernel loads the example, tesmora-partner@plant serves
# it, tesmora@plant runs the task on the same kernel.
if command -v redis-server >/dev/null; then
  redis-server --port 0 --unixsocket "$work/redis.sock" --save '' --appendonly no >"$work/redis.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -S "$work/redis.sock" ] && break; sleep 0.05; done
  kernel="unix:$work/redis.sock/PLANT"
  "${run_env[@]}" "$root/usr/bin/tesmora-kernel" load --app "$app" --kernel "$kernel" >"$work/load.out" 2>&1 \
    || { cat "$work/load.out"; fail "tesmora-kernel loads the example into a Redis kernel"; }
  printf 'FLAPP=%s\nTESMORA_KERNEL=%s\nTESMORA_OPTIONS="-d --kernel %s --watch P1_*"\n' "$app" "$kernel" "$kernel" \
    >"$work/shared.env"
  unit_start "$root/usr/lib/systemd/system/tesmora-partner@.service" "$work/shared.env" "$work/partner.out"
  partner_pid=$!
  pids+=("$partner_pid")
  unit_start "$unit" "$work/shared.env" "$work/shared.out"
  pid=$!
  stop_when_live "$work/shared.out"
  shared_status=$stopped_status
  partner_alive() { kill -0 "$partner_pid" 2>/dev/null || { sed 's/^/  | /' "$work/partner.out"; return 1; }; }
  check "tesmora-partner@'s ExecStart serves the example on a shared kernel with stdin /dev/null" partner_alive
  check "tesmora@ on that kernel: live values from the partner's process; SIGTERM: STOP, status 0" \
    ran_well "$shared_status" "$work/shared.out"
  # tesmora-web@plant on the same kernel: its page's health check answers.
  printf 'TESMORA_HTTP=127.0.0.1:0\n' >>"$work/shared.env"
  unit_start "$root/usr/lib/systemd/system/tesmora-web@.service" "$work/shared.env" "$work/web.out"
  web_pid=$!
  pids+=("$web_pid")
  web_answers() {
    local url=""
    for _ in $(seq 100); do
      url=$(sed -n 's/^tesmora-web: web view of .* on \(http:[^ ]*\)$/\1/p' "$work/web.out")
      [ -n "$url" ] && break
      kill -0 "$web_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$url" ] && curl -fsS --max-time 5 "${url%/}/healthz" | grep -q '"status": *"ok"' \
      || { sed 's/^/  | /' "$work/web.out"; return 1; }
  }
  check "tesmora-web@'s ExecStart serves the example's web view on the shared kernel" web_answers
  kill -TERM "$web_pid" "$partner_pid" 2>/dev/null || true
else
  echo "skipped: the partners' unit on a shared kernel (no redis-server here)"
fi

# --- The Modbus example, from the installed files ------------------------------
# Its server on a free port, and its run script from the package's documents
# with the package's programs on PATH.
if /usr/bin/python3 -c 'import pymodbus' 2>/dev/null; then
  example="$root/usr/share/doc/tesmora/examples/modbus"
  /usr/bin/python3 "$example/plant_server.py" --port 0 --period 0.2 >"$work/server.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" && break; sleep 0.1; done
  port=$(awk '$1 == "PORT" { print $2; exit }' "$work/server.out")
  example_status=0
  mkdir -p "$work/tmp"
  (cd "$work" && "${run_env[@]}" PATH="$root/usr/bin:$PATH" PORT="$port" TMPDIR="$work/tmp" \
     bash "$example/run.sh" --for 3 </dev/null) >"$work/example.out" 2>&1 || example_status=$?
  example_ran() {
    local ok=0
    [ "$example_status" -eq 0 ] || { echo "  exit status $example_status"; ok=1; }
    grep -Eq '^watch M_LEVEL = [0-9.]+ \(by TESMORA\)' "$work/example.out" || { echo "  no live M_LEVEL"; ok=1; }
    grep -Fq "$stop_text" "$work/example.out" || { echo "  no '$stop_text'"; ok=1; }
    [ -z "$(ls -A "$work/tmp")" ] || { echo "  left behind: $(ls "$work/tmp")"; ok=1; }
    [ $ok -eq 0 ] || sed 's/^/  | /' "$work/example.out"
    return $ok
  }
  check "the installed Modbus example runs from the installed files against its server" example_ran
else
  echo "skipped: the installed Modbus example (no pymodbus here)"
fi

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
