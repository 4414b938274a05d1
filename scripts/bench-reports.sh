#!/usr/bin/env bash
# Builds the Release binary and the report benchmark (build-bench) and runs it:
# zoravel's peak memory while it fetches four runs' 60 MiB Markdown and JUnit
# reports and writes them to --report-md and --report-junit, with JUnit
# reports of few large elements and of 1.1 million small ones, against the
# bound of twice the largest report plus 50 MiB (exit 1 when over). Needs
# about 500 MiB in a temporary folder ($TMPDIR, default /tmp).
# Usage: scripts/bench-reports.sh [REPETITIONS] | scripts/bench-reports.sh --build-only
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZORAVEL_BENCH=ON -DZORAVEL_WERROR=ON >/dev/null
cmake --build build-bench --target zoravel zoravel_report_bench -j "$(nproc)"
[ "${1:-}" = "--build-only" ] && exit 0
build-bench/bench/zoravel_report_bench build-bench/zoravel "$@"
