#!/usr/bin/env bash
# Builds the Debian package of zoravel, tests off, from a copy of the source
# tree, so the tree and its `build` folder are left as they are.
# Usage: scripts/package.sh [OUT_DIR]   (default build-deb; JOBS sets the build's jobs)
# Prints the package's path.
# Needs the packages of scripts/install-package-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mkdir -p "${1:-build-deb}" && cd "${1:-build-deb}" && pwd)
jobs=${JOBS:-$(nproc)}

if ! missing=$(dpkg-checkbuilddeps 2>&1); then
  echo "$missing" >&2
  echo "run scripts/install-package-deps.sh first" >&2
  exit 1
fi

# dpkg-buildpackage writes the package next to the source folder and its work
# files inside it: both go to the throwaway copy under OUT_DIR.
work="$out/work"
rm -rf "$work"
mkdir -p "$work/zoravel"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # What git tracks or would track, as it is in the tree now; not the build folders.
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do if [ -e "$f" ]; then printf '%s\0' "$f"; fi; done |
    tar -c --null -T - | tar -x -C "$work/zoravel"
else
  tar -c --exclude='./build*' --exclude='./.git' . | tar -x -C "$work/zoravel"
fi

# The build's whole log stays in OUT_DIR; its end is shown when it fails.
log="$out/package.log"
if ! (cd "$work/zoravel" &&
  DEB_BUILD_OPTIONS="noautodbgsym${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" \
    dpkg-buildpackage -b -us -uc -j"$jobs") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "the package build failed; its log: $log" >&2
  exit 1
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
deb="zoravel_${version}_$(dpkg-architecture -q DEB_HOST_ARCH).deb"
mv "$work/$deb" "$out/$deb"
rm -rf "$work"
echo "$out/$deb"
