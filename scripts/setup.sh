#!/usr/bin/env bash
# Installs the Debian packages the build and the simulated unit need, only
# those that are missing (the package index is updated only then).
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libssl-dev libxml2-dev libcurl4-openssl-dev
          libtomcrypt-dev libboost-dev libgtest-dev libgmock-dev bubblewrap openssl
          nginx-light)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
