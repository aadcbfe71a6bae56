#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test; then builds the library once more
# without OMPL and runs the planning and motion-manager tests there, since that build must work too.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}" ./scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"

NOOMPL_BUILD_DIR="${NOOMPL_BUILD_DIR:-build-noompl}"
cmake -S . -B "$NOOMPL_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" \
  -DTARVELKIN_WITH_OMPL=OFF -DTARVELKIN_BUILD_BENCHMARKS=OFF
cmake --build "$NOOMPL_BUILD_DIR" -j "$(nproc)" --target test_plan test_motion_manager
"$NOOMPL_BUILD_DIR/tests/test_plan"
"$NOOMPL_BUILD_DIR/tests/test_motion_manager"
