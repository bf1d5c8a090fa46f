#!/usr/bin/env bash
# Unpacks Debian's squid-openssl (Squid built with OpenSSL, which can bump HTTPS) into
# DIR, default /var/cache/torvane/squid-openssl, beside the installed squid package it
# conflicts with: DIR/usr/sbin/squid and DIR/usr/lib/squid/security_file_certgen. The
# version is the installed squid-common's, whose error pages and icons it uses.
# Idempotent: an unpacked tree of that version is kept without touching the network.
#
# Usage: install-squid-openssl.sh [DIR]   (SQUID_OPENSSL_DIR may name DIR too)
set -euo pipefail

dir=${1:-${SQUID_OPENSSL_DIR:-/var/cache/torvane/squid-openssl}}
version=$(dpkg-query -W -f='${Version}' squid-common)
if [ "$(cat "$dir/VERSION" 2>/dev/null)" = "$version" ] && [ -x "$dir/usr/sbin/squid" ]; then
  echo "install-squid-openssl: $version present in $dir"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt downloads as its own user where it may write.
if [ -z "$SUDO" ] && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
echo "install-squid-openssl: fetching squid-openssl $version"
(cd "$work" && { apt-get download -qq "squid-openssl=$version" 2>/dev/null ||
  { $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq &&
    apt-get download -qq "squid-openssl=$version"; }; })
$SUDO rm -rf "$dir.new"
$SUDO mkdir -p "$dir.new"
$SUDO dpkg-deb -x "$work"/squid-openssl_*.deb "$dir.new"
echo "$version" | $SUDO tee "$dir.new/VERSION" >/dev/null
$SUDO rm -rf "$dir"
$SUDO mv -T "$dir.new" "$dir"
echo "install-squid-openssl: $version unpacked in $dir"
