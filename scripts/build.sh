#!/usr/bin/env bash
# Configures and builds everything (library, programs, tests, benchmarks) into ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/setup.sh"
BUILD_DIR="${BUILD_DIR:-build}"
# Paths below the checkout are hashed relative to it, so that another clone of the same sources
# (a CI run, a second worktree) reuses the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" "$@"
cmake --build "$BUILD_DIR" -j "$(nproc)"
