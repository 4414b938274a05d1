#!/usr/bin/env bash
# Installs what scripts/package.sh and the package's check need beyond
# scripts/install-deps.sh: the Debian packaging tools, help2man and lintian,
# and whatever else debian/control's Build-Depends names.
# Idempotent: does nothing when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=(build-essential debhelper dpkg-dev help2man lintian)

missing=()
for p in "${tools[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ] && dpkg-checkbuilddeps >/dev/null 2>&1; then exit 0; fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${tools[@]}" >/dev/null
# apt reads the Build-Depends of the source folder it is given.
$SUDO apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
