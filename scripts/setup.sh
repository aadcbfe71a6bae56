#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: it skips apt entirely when everything is already present.
set -euo pipefail

PACKAGES=(
  cmake ninja-build pkg-config g++ curl ccache
  libeigen3-dev liburdfdom-dev libtinyxml2-dev libompl-dev
  libboost-dev libboost-serialization-dev libboost-filesystem-dev libboost-system-dev
  coinor-libipopt-dev libfcl-dev libccd-dev libnlopt-cxx-dev
  libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libassimp-dev libtbb-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
