#!/usr/bin/env bash
# Runs every test of a build. Usage: scripts/test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
