#!/usr/bin/env bash
# Builds the Debian source package of zoravel and, from it, the binary
# package and its -dbgsym package, tests off, so the tree and its `build`
# folder are left as they are. The upstream tarball is made from the tree:
# `git archive` of what git tracks (with the tree's uncommitted changes) where
# the tree is a clone, else a copy of its files without the build and tool folders.
# Usage: scripts/package.sh [OUT_DIR]   (default build-deb; JOBS sets the build's jobs)
# Leaves in OUT_DIR the .orig.tar.gz, .debian.tar.xz, .dsc, the .deb files,
# the .buildinfo and the .changes; prints the path of the zoravel .deb.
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

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
orig="zoravel_${upstream}.orig.tar.gz"

# The upstream tarball holds the source without debian/, which the source
# package carries in its own .debian.tar.xz. gzip -n keeps no name or time.
rm -f "$out"/zoravel_"${upstream}"* "$out"/zoravel-dbgsym_"${upstream}"*
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # `git stash create` makes a commit of the tree's changes to tracked files
  # without touching the tree or the stash; it prints nothing when there are none.
  rev=$(git stash create)
  git archive --format=tar --prefix="zoravel-${upstream}/" "${rev:-HEAD}" -- . ':!debian' |
    gzip -n -9 >"$out/$orig"
else
  tar -c --sort=name --exclude='./build*' --exclude='./.git' --exclude='./.tools' --exclude='./debian' \
    --transform="s,^\\.,zoravel-${upstream}," . | gzip -n -9 >"$out/$orig"
fi

# dpkg-buildpackage writes its results next to the source folder and its work
# files inside it: the source folder is unpacked from the tarball under OUT_DIR.
work="$out/work"
rm -rf "$work"
mkdir -p "$work"
ln "$out/$orig" "$work/$orig"
tar -x -C "$work" -f "$work/$orig"
src="$work/zoravel-${upstream}"
cp -a debian "$src/debian"

# The build's whole log stays in OUT_DIR; its end is shown when it fails.
log="$out/package.log"
if ! (cd "$src" && dpkg-buildpackage -us -uc -j"$jobs") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "the package build failed; its log: $log" >&2
  exit 1
fi

# The files the .changes lists, and the .changes itself, go beside the tarball.
changes="zoravel_${version}_${arch}.changes"
for f in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]\+ [^ ]\+ [^ ]\+ //p' "$work/$changes"); do
  [ "$f" = "$orig" ] || mv "$work/$f" "$out/$f"
done
mv "$work/$changes" "$out/$changes"
rm -rf "$work"
echo "$out/zoravel_${version}_${arch}.deb"
