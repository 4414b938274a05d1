#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: once plainly and once
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DZORAVEL_WERROR=ON
scripts/test.sh build
BUILD_TYPE=Debug scripts/build.sh build-asan -DZORAVEL_WERROR=ON -DZORAVEL_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 scripts/test.sh build-asan
