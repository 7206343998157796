#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demo need, when missing.
# Usage: scripts/install-deps.sh [build|demo]
set -euo pipefail
pkgs=(cmake g++ make ninja-build lld pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev abigail-tools
      libcli11-dev nlohmann-json3-dev qt6-base-dev qt6-base-dev-tools
      clang libclang-rt-14-dev qt6-translations-l10n
      libhdf5-dev hdf5-tools libsndfile1-dev
      qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
      pybind11-dev python3-dev python3-numpy python3-pytest python3-h5py python3-matplotlib
      nats-server libnats-dev openssl locales)
if [ "${1:-build}" = demo ]; then
  pkgs+=(xvfb xauth fonts-wqy-microhei imagemagick xdotool)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
