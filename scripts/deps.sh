#!/usr/bin/env bash
# Installs the Debian 12 packages tarvic needs to build and test; quiet and
# quick when everything is already there.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config python3 openssl
  libcurl4-openssl-dev libssl-dev libjansson-dev libgmp-dev libsleef-dev libnuma-dev
  libsimdjson-dev googletest libgtest-dev libbenchmark-dev librust-blake3-dev
  python3-websocket clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
