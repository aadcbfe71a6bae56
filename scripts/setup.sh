#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# and the viewer page's npm packages (web/node_modules, from the committed package-lock.json).
# Safe to run again: it skips apt entirely when everything is already present, and npm when
# web/node_modules already matches the lock file.
set -euo pipefail

PACKAGES=(
  cmake ninja-build pkg-config g++ curl ccache
  libeigen3-dev liburdfdom-dev libtinyxml2-dev libompl-dev
  libboost-dev libboost-serialization-dev libboost-filesystem-dev libboost-system-dev
  coinor-libipopt-dev libfcl-dev libccd-dev libnlopt-cxx-dev
  libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libassimp-dev libtbb-dev
  chromium
)
# node and npm may come from another source than Debian (whose npm then conflicts): only ask apt
# for them when the commands are missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The viewer page's packages, exactly as locked. Playwright must never fetch a browser of its own:
# the browser test drives Debian's chromium.
WEB_DIR="$(cd "$(dirname "$0")/.." && pwd)/web"
LOCK_HASH="$(sha256sum "$WEB_DIR/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$WEB_DIR/node_modules/.lock-hash" 2>/dev/null || true)" != "$LOCK_HASH" ]; then
  (cd "$WEB_DIR" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  echo "$LOCK_HASH" > "$WEB_DIR/node_modules/.lock-hash"
fi
