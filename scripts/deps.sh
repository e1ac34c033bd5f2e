#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libfmt-dev libtomlplusplus-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          libhowardhinnant-date-dev libreadline-dev)
# The Modbus TCP task's protocol library, and the Modbus server its tests run.
packages+=(libmodbus-dev python3-pymodbus)
# Serial lines in the Modbus tests: pseudo-terminal pairs and pymodbus's serial server.
packages+=(socat python3-serial)
# clang and its runtime libraries (libFuzzer, the sanitizers) build the fuzz
# targets (scripts/fuzz.sh).
packages+=(clang libclang-rt-14-dev)
# The manual pages (help2man, and man for their test), the Debian package
# (dpkg-shlibdeps, file) and its test (systemd-analyze checks the unit).
packages+=(help2man man-db dpkg-dev file systemd)
# The Redis kernel backend and the real server its tests run against.
packages+=(libhiredis-dev redis-server)
# The MQTT bridge's client library, OpenSSL (its check of the broker's
# certificate) and JSON, and the broker and the clients
# (not ours) its tests run; openssl makes the TLS test's certificates.
packages+=(libmosquitto-dev libssl-dev nlohmann-json3-dev mosquitto mosquitto-clients openssl)
# The web view: HTTP/1.1 (Boost.Beast) and request targets (Boost.URL); its
# browser test drives Debian's chromium headless through selenium.
packages+=(libboost1.81-dev libboost-url1.81-dev chromium chromium-driver python3-selenium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
