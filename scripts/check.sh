#!/usr/bin/env bash
# Installs what is needed, checks the format and the README's workflow, builds, lints with clang-tidy,
# runs every test, builds and checks the Debian package, and runs the tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
step() { printf '== %s (%ds)\n' "$1" $((SECONDS - start)); }

step "install"
scripts/install-deps.sh
scripts/install-package-deps.sh
step "format"
scripts/lint.sh --format-only
# The README's GitHub Actions workflow is code users copy: actionlint checks it.
step "README workflow"
scripts/check-readme-workflow.sh
# The same configuration as the README's first command, so nothing is rebuilt.
step "build"
scripts/build.sh build
step "clang-tidy"
scripts/lint.sh build
step "tests"
scripts/test.sh build
scripts/demo.sh build > /dev/null 2>&1 || { echo "the demo run failed"; scripts/demo.sh build; exit 1; }
# The benchmarks only build here: their figures belong to the machine, not a gate.
step "benchmarks build"
scripts/bench.sh --build-only
# The Debian source and binary packages, built with the tests off in a tree of
# their own; the binary unpacked and run, its Depends, man page and lintian's
# verdict checked; the source package checked by lintian and built again.
step "package"
deb=$(scripts/package.sh build-deb)
scripts/check-package.sh "$deb"

step "AddressSanitizer and UndefinedBehaviorSanitizer"
BUILD_TYPE=Debug scripts/build.sh build-asan -DZORAVEL_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 scripts/test.sh build-asan

step "ThreadSanitizer"
BUILD_TYPE=Debug scripts/build.sh build-tsan -DZORAVEL_TSAN=ON
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  scripts/test.sh build-tsan

# The fuzz targets (JSON readers, the JUnit report check) build with clang on
# their own; a short run of each catches a crash or leak that slipped past the
# tests. The XML check gets long inputs so that deep nesting is reached.
step "fuzz"
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORAVEL_WERROR=ON \
  -DZORAVEL_FUZZ=ON -DZORAVEL_TESTS=OFF >/dev/null
cmake --build build-fuzz --target zoravel_fuzz -j "$(nproc)"
for entry in json_tree:4096 error_envelope:4096 xml_check:65536; do
  target=${entry%%:*}
  work=$(mktemp -d)
  if ! build-fuzz/tests/fuzz/fuzz_$target -max_total_time=10 -max_len="${entry##*:}" -timeout=5 \
      "$work" tests/fuzz/corpus/$target >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    echo "fuzz_$target failed"
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
step "done"
