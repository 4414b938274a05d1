#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [BUILD_DIR] [extra cmake args...]
# Warnings are errors: this is the configuration scripts/check.sh reuses for
# `build`, so the README's two commands share one build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
generator=()
# The generator of an existing tree cannot change; a new one uses Ninja.
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DZORAVEL_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
