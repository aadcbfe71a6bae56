#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: the benchmark command line with every
# group, on quilo-1 unless a --robot-type is given, printing its tables and writing
# benchmark_results.json (arguments are passed on, e.g. --iterations 5, --groups basic ik or
# --robot-type quilo-rc1). BUILD_DIR may be relative to the checkout or absolute.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
# shellcheck source=scripts/benchmark_command.sh
source ./scripts/benchmark_command.sh
BUILD_DIR="$BUILD_DIR" ./scripts/build.sh > /dev/null
benchmark_command "$BUILD_DIR" "$@"
exec "${BENCHMARK_COMMAND[@]}"
