#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}" ./scripts/build.sh > /dev/null
"./${BUILD_DIR:-build}/tarvelkin-example" "$@"
