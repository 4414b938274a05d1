#!/usr/bin/env bash
# Checks a built package: lintian finds no error, the binary it holds runs,
# and it depends on no development package.
# Usage: scripts/check-package.sh DEB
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

depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "has no Depends"
# Each alternative's package name, without its version and architecture.
dev=$(tr ',|' '\n' <<<"$depends" | sed -E 's/^ *([^ :(]+).*/\1/' | grep -E -- '-dev$' | paste -sd ' ' || true)
[ -z "$dev" ] || fail "depends on development packages: $dev"
echo "$deb: lintian clean of errors; runs \"$got\"; Depends: $depends"
