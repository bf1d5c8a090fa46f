#!/usr/bin/env bash
# Unpacks promtool alone from Debian's prometheus package (96 MB installed, with a
# server and web assets the tests never use) into DIR, default
# /var/cache/torvane/promtool: DIR/usr/bin/promtool. The stats endpoint's test checks
# its /metrics with `promtool check metrics`.
# Idempotent: an unpacked promtool of the candidate version is kept without touching the
# network.
#
# Usage: install-promtool.sh [DIR]   (PROMTOOL_DIR may name DIR too)
set -euo pipefail

dir=${1:-${PROMTOOL_DIR:-/var/cache/torvane/promtool}}
version=$(apt-cache policy prometheus 2>/dev/null | sed -n 's/^ *Candidate: //p')
if [ -x "$dir/usr/bin/promtool" ] &&
  { [ -z "$version" ] || [ "$(cat "$dir/VERSION" 2>/dev/null)" = "$version" ]; }; then
  echo "install-promtool: promtool ${version:-} present in $dir"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt downloads as its own user where it may write.
if [ -z "$SUDO" ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
echo "install-promtool: fetching prometheus ${version:-}"
(cd "$work" && { apt-get download -qq prometheus 2>/dev/null ||
  { $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq && apt-get download -qq prometheus; }; })
$SUDO rm -rf "$dir.new"
$SUDO mkdir -p "$dir.new"
dpkg-deb --fsys-tarfile "$work"/prometheus_*.deb | $SUDO tar -x -C "$dir.new" ./usr/bin/promtool
version=$(dpkg-deb -f "$work"/prometheus_*.deb Version)
echo "$version" | $SUDO tee "$dir.new/VERSION" >/dev/null
$SUDO rm -rf "$dir"
$SUDO mv -T "$dir.new" "$dir"
echo "install-promtool: promtool $version unpacked in $dir"
