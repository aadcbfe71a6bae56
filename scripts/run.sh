#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main job (the motion manager example; --viewer
# serves the browser viewer and plays the plans until Ctrl+C).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}" ./scripts/build.sh > /dev/null
"./${BUILD_DIR:-build}/tarvelkin-motion-manager-example" "$@"
