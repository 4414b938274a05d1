#!/usr/bin/env bash
# Runs the main job of a build. Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
"$dir/zoravel" --help
"$dir/zoravel" version
