#!/usr/bin/env bash
# Builds the Release binary and the upload benchmark (build-bench) and runs it:
# `zoravel test --no-wait` against `openssl dgst -sha256 FILE && curl -F ...`
# on one and on four 90 MiB files, peak memory, and `zoravel version` against
# a trivial program linked the same way; then the TLS handshakes of eight
# uploads at once to a local TLS service (full and resumed; `--tls-handshakes`
# counts only those). Needs openssl and curl in PATH and
# about 450 MiB in $TMPDIR (default /tmp).
# Usage: scripts/bench-upload.sh [REPETITIONS] | scripts/bench-upload.sh --build-only
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZORAVEL_BENCH=ON -DZORAVEL_WERROR=ON >/dev/null
cmake --build build-bench --target zoravel zoravel_upload_bench zoravel_trivial -j "$(nproc)"
[ "${1:-}" = "--build-only" ] && exit 0
build-bench/bench/zoravel_upload_bench build-bench/zoravel build-bench/bench/zoravel_trivial "$@"
