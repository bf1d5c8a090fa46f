#!/usr/bin/env bash
# Torvane behind Debian's Squid, on a fresh Debian 12 machine: installs what is
# missing, builds, makes the state folder as the main demo does (Torvane registered
# with the host's administration), starts the demo origin, icapd (which loads the
# registered Torvane) on 127.0.0.1:1344 and Squid on 127.0.0.1:3128 with a
# configuration of its own in the state folder that hands requests and responses
# to icapd, and prints the commands that show it at work. icapd runs in the
# foreground and logs one line per ICAP request; Ctrl-C stops everything.
#
# With DEMO_SQUID_BUMP=1 it shows HTTPS too: Squid built with OpenSSL (the
# squid-openssl that scripts/install-squid-openssl.sh unpacks) bumps HTTPS with a demo
# CA made in the state folder (tls/proxy-ca.pem, which the printed curl commands
# trust), the demo files are served over https on DEMO_TLS_ORIGIN_PORT too, with a
# certificate of a demo origin CA that Squid trusts, and 127.0.0.1 is on the bypass
# list (tunnelled, not bumped).
#
# Environment: TORVANE_STATE (default ./state), DEMO_SQUID_PORT (3128),
# DEMO_ICAP_PORT (1344), DEMO_ORIGIN_PORT (8081), DEMO_SQUID_BUMP (off),
# DEMO_TLS_ORIGIN_PORT (8443).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
squid_port=${DEMO_SQUID_PORT:-3128}
icap_port=${DEMO_ICAP_PORT:-1344}
origin_port=${DEMO_ORIGIN_PORT:-8081}
tls_origin_port=${DEMO_TLS_ORIGIN_PORT:-8443}
bump=${DEMO_SQUID_BUMP:-}
state=${TORVANE_STATE:-$root/state}

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target icapd webproxy webproxyadmin Torvane reg regsvr32

source scripts/demo-setup.sh
squid_pid=
printer_pid=
https_origin_pid=
# Squid takes a moment to stop; the demo leaves nothing running behind it.
cleanup() {
  kill "$origin_pid" $printer_pid $https_origin_pid 2>/dev/null || true
  if [ -n "$squid_pid" ]; then
    kill "$squid_pid" 2>/dev/null || true
    wait "$squid_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Squid's own folder. Started as root, Squid runs as the user proxy, which must be
# able to reach it; when the state folder lies where that user cannot go, it gets a
# folder below /tmp.
squid_dir="$state/squid"
if [ "$(id -u)" -eq 0 ] && ! runuser -u proxy -- test -x "$state"; then
  squid_dir=$(mktemp -d /tmp/torvane-squid-XXXXXX)
  chmod 755 "$squid_dir"
fi
icap_url="icap://127.0.0.1:$icap_port/torvane"
squid=/usr/sbin/squid
bump_env=()
if [ "$bump" = 1 ]; then
  squid=${SQUID_OPENSSL_DIR:-/var/cache/torvane/squid-openssl}/usr/sbin/squid
  start_https_origin
  bump_env=(SQUID_BUMP_CA_CERT="$tls/proxy-ca.pem" SQUID_BUMP_CA_KEY="$tls/proxy-ca.key"
    SQUID_BUMP_ORIGIN_CA="$tls/origin-ca.pem" SQUID_BUMP_BYPASS="$tls/bypass.txt")
fi
env "${bump_env[@]}" bash scripts/make-squid-conf.sh "$squid_dir" "$squid_port" "$icap_url"
"$squid" -N -f "$squid_dir/squid.conf" >"$squid_dir/squid.out" 2>&1 &
squid_pid=$!
until (exec 3<>"/dev/tcp/127.0.0.1/$squid_port") 2>/dev/null; do
  if ! kill -0 "$squid_pid" 2>/dev/null; then
    echo "run-demo-squid: Squid did not start:" >&2
    tail -n 5 "$squid_dir/squid.out" "$squid_dir/cache.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done

proxy="http://127.0.0.1:$squid_port"

# With HTTPS: the same downloads over https, bumped by Squid, and a bypassed host.
print_bump_commands() {
  [ "$bump" = 1 ] || return 0
  print_https_commands "Squid bumps the connection"
}

# The commands are printed once Torvane can scan and Squid answers through icapd.
print_commands() {
  wait_for_engine
  for _ in $(seq 1 300); do
    curl -s -o /dev/null -x "$proxy" "$origin/" && break
    sleep 0.1
  done
  cat <<EOT

Torvane is ready behind Squid. Squid ($squid_dir/squid.conf, access.log, cache.log)
listens on $proxy and hands every request and response to icapd at $icap_url.
Torvane's state is in $state; the demo origin serves $state/www on $origin.
In another terminal, paste:

$(print_download_commands)
  # (behind Squid, icapd gives that refusal at the request already: REQMOD)
  # a JPEG is not scanned: icapd answers 204 right after the 1024-byte preview
  curl -s -o /dev/null -w '%{http_code}\n' -x $proxy $origin/picture.jpg
$(print_bump_commands)
  # the ICAP service itself: its OPTIONS answer (ISTag: the signatures' versions)
  c-icap-client -i 127.0.0.1 -p $icap_port -s torvane -v
  # what Torvane did, step by step, and what Squid logged
  tail -n 20 $state/Torvane.log
  tail -n 5 $squid_dir/access.log

Ctrl-C stops icapd, Squid and the origin.

EOT
}
print_commands &
printer_pid=$!

status=0
build/bin/icapd --listen "127.0.0.1:$icap_port" --signatures "$db" || status=$?
exit "$status"
