#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, and unpacks
# squid-openssl beside the installed squid (scripts/install-squid-openssl.sh).
# Idempotent: what is present already is skipped without touching the network.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libunwind-dev zlib1g-dev libbrotli-dev libssl-dev libzstd-dev
  libclamav-dev clamav clamav-daemon clamdscan
  redis-server libhiredis-dev
  qt6-base-dev fonts-dejavu-core
  curl nginx-light haproxy zip unzip wrk python3 openssl
  clang libclang-rt-14-dev
  squid c-icap libc-icap-mod-virus-scan
  libsystemd-dev help2man dpkg-dev lintian systemd logrotate
  chromium libnss3-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
else
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
# The ClamAV packages start no service here; the tests start their own clamd.
# Squid and c-icap may start their system services on install; the tests and the
# demo run their own instances with configurations of their own and never use those.

# Squid with OpenSSL, for the HTTPS tests through Squid's ssl-bump.
bash install-squid-openssl.sh

# promtool alone, for the check of the stats endpoint's metrics.
bash install-promtool.sh
