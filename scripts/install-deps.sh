#!/usr/bin/env bash
# Installs every Debian 12 package the build, the server and the test suite need.
# Safe to run again: apt skips what is already there.
set -euo pipefail
what="${1:-build}"   # build | test | fuzz (clang for scripts/fuzz.sh and scripts/tsan.sh)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

build_pkgs=(
  build-essential g++ cmake ninja-build ccache pkg-config lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev libssh-dev libcurl4-openssl-dev
  libhowardhinnant-date-dev tzdata zlib1g-dev tor-geoipdb ca-certificates
  gnupg
)
test_pkgs=(
  libgtest-dev googletest python3 python3-aiosmtpd openssl openssh-server openssh-client
  tinyproxy dante-server iproute2 iputils-ping socat wrk curl
  chromium fonts-wqy-zenhei sqlite3 procps nginx-light
  apt gpgv binutils systemd
)
# Only the fuzzing and thread-sanitizer scripts use clang; the suite does not.
fuzz_pkgs=(clang-16 libclang-rt-16-dev)
pkgs=("${build_pkgs[@]}")
if [ "$what" = "fuzz" ]; then
  pkgs+=("${fuzz_pkgs[@]}")
fi
if [ "$what" = "test" ]; then
  pkgs+=("${test_pkgs[@]}")
  # A machine may carry its own Node.js; Debian's npm would clash with it.
  command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
  command -v npm >/dev/null 2>&1 || pkgs+=(npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
