#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench) and runs them.
# Usage: scripts/bench.sh [REQUESTS [REPETITIONS]] | scripts/bench.sh --build-only
# build-bench/bench/zoravel_names_bench times the naming of many files of one name.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZORAVEL_BENCH=ON -DZORAVEL_WERROR=ON >/dev/null
cmake --build build-bench --target zoravel_http_bench zoravel_names_bench -j "$(nproc)"
[ "${1:-}" = "--build-only" ] && exit 0
build-bench/bench/zoravel_http_bench "$@"
