#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test; then builds the library once more
# without OMPL and runs the planning and motion-manager tests there, since that build must work too.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
BUILD_DIR="${BUILD_DIR:-build}" ./scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"

# The library as a user gets it: installed into a temporary prefix, found by find_package from a
# tiny project of its own, which checks that it runs from the prefix's headers and robot data.
INSTALL_PREFIX="$(mktemp -d)"
trap 'rm -rf "$INSTALL_PREFIX"' EXIT
cmake --install "${BUILD_DIR:-build}" --prefix "$INSTALL_PREFIX" > /dev/null
cmake -S cmake/consumer -B "$INSTALL_PREFIX/consumer-build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" \
  -DCMAKE_PREFIX_PATH="$INSTALL_PREFIX" > /dev/null
cmake --build "$INSTALL_PREFIX/consumer-build" -j "$(nproc)"
env -u HALVORN_URDF_ROOT "$INSTALL_PREFIX/consumer-build/consumer" "$INSTALL_PREFIX"

NOOMPL_BUILD_DIR="${NOOMPL_BUILD_DIR:-build-noompl}"
cmake -S . -B "$NOOMPL_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" \
  -DTARVELKIN_WITH_OMPL=OFF -DTARVELKIN_BUILD_BENCHMARKS=OFF
cmake --build "$NOOMPL_BUILD_DIR" -j "$(nproc)" --target test_plan test_motion_manager
"$NOOMPL_BUILD_DIR/tests/test_plan"
"$NOOMPL_BUILD_DIR/tests/test_motion_manager"
