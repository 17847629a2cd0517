#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test.
# Non-interactive and idempotent: runs apt-get only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config python3
  clang libclang-rt-14-dev
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-serialization-dev
  libboost-regex-dev libboost-date-time-dev libboost-system-dev libboost-program-options-dev
  libfltk1.3-dev libjpeg-dev
  libcurl4-openssl-dev libssl-dev
  libmbedtls-dev
  libgtest-dev googletest
  mosquitto mosquitto-clients
  xvfb xdotool x11-apps ccache lld iproute2 zlib1g-dev
  stress-ng
  openssl ca-certificates pkexec
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
