#!/usr/bin/env bash
# Installs the Debian packages that the build, the run command, the tests and
# the benchmarks need. Only missing packages are installed; nothing comes from
# elsewhere.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qtbase5-dev qttools5-dev-tools libqt5svg5-dev libqt5xml5
  libssl-dev libvpx-dev libyuv-dev libzstd-dev zlib1g-dev
  libx11-dev libxext-dev libxdamage-dev libxfixes-dev libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev libpixman-1-dev
  xvfb xauth x11-utils trayer qttools5-dev fonts-dejavu-core iproute2
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
