#!/usr/bin/env bash
# Fails on a format difference (clang-format-15) or a clang-tidy-16 finding.
# Usage: scripts/lint.sh [BUILD_DIR]   (a configured build tree, for its compile commands)
# `scripts/lint.sh --format-only` needs no build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.hpp')
if ! clang-format-15 --dry-run -Werror "${sources[@]}"; then
  echo "format differs: run clang-format-15 -i on the files above"
  exit 1
fi
[ "${1:-}" = "--format-only" ] && exit 0

dir=$(cd "${1:-build}" && pwd)
# clang cannot read g++'s precompiled headers, and tidying without them also
# shows a header that does not include what it uses.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$dir/compile_commands.json" "$work/compile_commands.json" <<'PY'
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    args = shlex.split(e.pop("command")) if "command" in e else e.pop("arguments")
    kept = []
    for a in args:
        if a.endswith("cmake_pch.hxx") and kept and kept[-1] == "-include":
            kept.pop()
        elif a != "-Winvalid-pch":
            kept.append(a)
    e["arguments"] = kept
json.dump(entries, open(sys.argv[2], "w"))
PY
# Every source file of the tree that the build compiles; generated files are
# skipped. Asio 1.24 looks for clang's coroutines under their old macro only.
run-clang-tidy-16 -quiet -p "$work" -j "${JOBS:-$(nproc)}" \
  -extra-arg=-Wno-unknown-warning-option -extra-arg=-DASIO_HAS_CO_AWAIT=1 \
  "^$root/(src|tests|bench)/" >"$dir/clang-tidy.log" 2>&1 ||
  status=$?
if [ "${status:-0}" -ne 0 ]; then
  grep -E "^/.*(warning|error):" -A3 "$dir/clang-tidy.log" | head -n 400
  echo "clang-tidy found problems (above)"
  exit 1
fi
