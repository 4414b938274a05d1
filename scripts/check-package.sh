#!/usr/bin/env bash
# Checks a built package: lintian finds no error, the binary it holds runs,
# its man page has the sections users look for, the docs are installed, and it
# depends on no development package. Then checks the source package beside it
# (as scripts/package.sh leaves it): lintian finds nothing on the .dsc, and
# what `dpkg-source -x` unpacks from it builds.
# Usage: scripts/check-package.sh DEB   (JOBS sets the source build's jobs)
set -euo pipefail
deb=${1:?usage: scripts/check-package.sh DEB}
fail() { echo "$deb: $*" >&2; exit 1; }

# Warnings are printed and named in the README; only an error fails.
lintian --fail-on error --info "$deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
[ -x "$work/usr/bin/zoravel" ] || fail "holds no /usr/bin/zoravel"
version=$(dpkg-deb -f "$deb" Version)
got=$("$work/usr/bin/zoravel" version) || fail "its zoravel does not run"
[ "$got" = "zoravel ${version%-*}" ] || fail "its zoravel says \"$got\", not \"zoravel ${version%-*}\""
[ -s "$work/usr/share/man/man1/zoravel.1.gz" ] || fail "holds no man page zoravel(1)"
[ -s "$work/usr/share/doc/zoravel/copyright" ] || fail "holds no copyright file"
[ -s "$work/usr/share/doc/zoravel/changelog.Debian.gz" ] || fail "holds no changelog"
[ -s "$work/usr/share/doc/zoravel/README.md" ] || fail "holds no README in /usr/share/doc/zoravel"

sections=$(zcat "$work/usr/share/man/man1/zoravel.1.gz" | sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p')
for s in NAME SYNOPSIS COMMANDS "EXIT STATUS" ENVIRONMENT FILES; do
  grep -qxF "$s" <<<"$sections" || fail "its man page has no $s section"
done
# Rendered narrow, no line of the page may end in a hyphen groff added or in
# a hyphen of an option value such as group:<debian|redhat|...>.
for width in 60 80; do
  broken=$(zcat "$work/usr/share/man/man1/zoravel.1.gz" |
    groff -man -Tutf8 -rLL=${width}n 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g' |
    grep -n -- '[-‐]$' || true)
  [ -z "$broken" ] || fail "its man page breaks words at $width columns: $broken"
done
for f in "zoravel-dbgsym_${version}_$(dpkg-deb -f "$deb" Architecture).deb" \
  "zoravel_${version}_$(dpkg-deb -f "$deb" Architecture).buildinfo" \
  "zoravel_${version}_$(dpkg-deb -f "$deb" Architecture).changes"; do
  [ -s "$(dirname "$deb")/$f" ] || fail "has no $f beside it"
done

depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "has no Depends"
# Each alternative's package name, without its version and architecture.
dev=$(tr ',|' '\n' <<<"$depends" | sed -E 's/^ *([^ :(]+).*/\1/' | grep -E -- '-dev$' | paste -sd ' ' || true)
[ -z "$dev" ] || fail "depends on development packages: $dev"
echo "$deb: lintian clean of errors; runs \"$got\"; Depends: $depends"

dsc="$(dirname "$deb")/zoravel_${version}.dsc"
[ -s "$dsc" ] || fail "has no source package $dsc beside it"
# Every lintian warning on the source package is ours to fix.
lintian --fail-on warning --info "$dsc"
dpkg-source -x "$dsc" "$work/src" >/dev/null
log="$work/build.log"
if ! (cd "$work/src" && dpkg-buildpackage -b -us -uc -j"${JOBS:-$(nproc)}") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  fail "its source package $dsc does not build"
fi
[ -s "$work/zoravel_${version}_$(dpkg-deb -f "$deb" Architecture).deb" ] ||
  fail "the build of $dsc made no zoravel package"
echo "$dsc: lintian clean; unpacked by dpkg-source -x, it builds"
