#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job: the benchmark command line on quilo-1
# with every group, printing its tables and writing benchmark_results.json (arguments are passed
# on, e.g. --iterations 5 or --groups basic ik).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}" ./scripts/build.sh > /dev/null
"./${BUILD_DIR:-build}/tarvelkin-benchmark" --robot-type quilo-1 "$@"
