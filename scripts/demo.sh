#!/usr/bin/env bash
# The main job: `zoravel test` on a small sample package against a local
# stand-in for the service, waiting for the results and writing the reports.
# Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$work"' EXIT

# A real, tiny Debian package.
mkdir -p "$work/pkg/DEBIAN" "$work/pkg/usr/bin"
cat > "$work/pkg/DEBIAN/control" <<CONTROL
Package: zoravel-hello
Version: 1.0
Architecture: all
Maintainer: Zoravel Demo <demo@zoravel.test>
Description: prints hello
CONTROL
printf '#!/bin/sh\necho hello\n' > "$work/pkg/usr/bin/zoravel-hello"
chmod 755 "$work/pkg/usr/bin/zoravel-hello"
dpkg-deb --root-owner-group --build "$work/pkg" "$work/zoravel-hello_1.0_all.deb" >/dev/null

# The stand-in serves until its standard input closes; it answers for the
# package it is given, with its true size.
mkfifo "$work/keep"
"$dir/tests/zoravel_demo_service" "$work/zoravel-hello_1.0_all.deb" < "$work/keep" > "$work/url" &
exec 3> "$work/keep"
for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -n 1 "$work/url")

echo "# A local stand-in for the service answers on $url: the results are made up and nothing is installed."
echo "\$ zoravel test zoravel-hello_1.0_all.deb --wait --distros ubuntu-24.04,debian-12 --report-junit report.xml --report-md report.md --report-json report.json"
status=0
(cd "$work" && ZORAVEL_API_URL="$url" ZORAVEL_TOKEN=zv_demo_token_0000000000000000 \
  ZORAVEL_CONFIG_DIR="$work/config" ZORAVEL_POLL_INTERVAL=1 \
  "$dir/zoravel" test zoravel-hello_1.0_all.deb --wait --distros ubuntu-24.04,debian-12 \
  --report-junit report.xml --report-md report.md --report-json report.json) || status=$?
for f in report.md report.xml report.json; do
  printf '\n--- %s ---\n' "$f"
  cat "$work/$f"
done
echo
echo "exit code: $status"
exit "$status"
