#!/usr/bin/env bash
# Writes DIR/squid.conf: Debian's Squid on 127.0.0.1:HTTP_PORT with its own pid,
# log and core folder in DIR and no disk cache, handing every request (REQMOD) and
# every response (RESPMOD) to the ICAP service at ICAP_URL (icapd with Torvane:
# icap://127.0.0.1:1344/torvane); ICAP_URL "none" leaves adaptation out.
# Start it with: squid -N -f DIR/squid.conf   (stops on SIGTERM or SIGINT)
#
# Usage: make-squid-conf.sh DIR HTTP_PORT ICAP_URL
# Environment: SQUID_FAKE_AUTH=1 asks clients for a proxy login (any name and
# password pass) and sends the name to the service (X-Client-Username).
# SQUID_ICAP_RESPMOD_ONLY=1 hands the service responses only (no REQMOD), as a
# virus scanning service without a cache of refusals is usually set up.
# When run as root, DIR is given to the user Squid runs as (proxy): Squid will not
# run as root.
#
# HTTPS (ssl-bump; needs Squid built with OpenSSL: Debian's squid-openssl, or the one
# scripts/install-squid-openssl.sh unpacks): with SQUID_BUMP_CA_CERT and
# SQUID_BUMP_CA_KEY (PEM files of a CA that the clients trust; Squid reads them at
# start, as root when started as root) Squid answers a CONNECT, completes the client's
# TLS handshake with a certificate for the host signed by that CA, and hands the
# requests inside (https://host/path) and their responses to the service like plain
# ones. Squid connects to the origin first and verifies its certificate; an origin it
# cannot verify gets the client a 503 page (ERR_SECURE_CONNECT_FAIL) naming the
# reason. More, all optional:
#   SQUID_BUMP_BYPASS     file of server names tunnelled without bumping (spliced),
#                         one per line, ".example.com" for the domain and every name
#                         below it: hosts that pin their certificates
#   SQUID_BUMP_ORIGIN_CA  PEM file of CAs trusted for origins, beside the system's
#   SQUID_CERTGEN         Squid's certificate helper security_file_certgen (default:
#                         /usr/lib/squid's, else the one of the unpacked squid-openssl
#                         in SQUID_OPENSSL_DIR, default /var/cache/torvane/squid-openssl)
#   SQUID_HOSTS_FILE      a hosts file Squid resolves names with before DNS
# The certificates Squid makes are kept in DIR/ssl_db (made here with
# security_file_certgen -c).
set -euo pipefail

dir=${1:?usage: make-squid-conf.sh DIR HTTP_PORT ICAP_URL}
port=${2:?usage: make-squid-conf.sh DIR HTTP_PORT ICAP_URL}
icap=${3:?usage: make-squid-conf.sh DIR HTTP_PORT ICAP_URL}
user=proxy

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

if [ -n "${SQUID_BUMP_CA_CERT:-}" ]; then
  certgen=${SQUID_CERTGEN:-/usr/lib/squid/security_file_certgen}
  if [ -z "${SQUID_CERTGEN:-}" ] && [ ! -x "$certgen" ]; then
    certgen=${SQUID_OPENSSL_DIR:-/var/cache/torvane/squid-openssl}/usr/lib/squid/security_file_certgen
  fi
  if [ ! -x "$certgen" ]; then
    echo "make-squid-conf: no security_file_certgen at $certgen (install squid-openssl," \
      "or run scripts/install-squid-openssl.sh)" >&2
    exit 1
  fi
  if [ ! -d "$dir/ssl_db" ]; then "$certgen" -c -s "$dir/ssl_db" -M 4MB >/dev/null; fi
fi

{
  if [ -n "${SQUID_BUMP_CA_CERT:-}" ]; then
    echo "http_port 127.0.0.1:$port ssl-bump generate-host-certificates=on" \
      "tls-cert=$SQUID_BUMP_CA_CERT tls-key=${SQUID_BUMP_CA_KEY:?SQUID_BUMP_CA_KEY is needed beside SQUID_BUMP_CA_CERT}"
    cat <<CONF
sslcrtd_program $certgen -s $dir/ssl_db -M 4MB
sslcrtd_children 8 startup=1 idle=1
acl step1 at_step SslBump1
ssl_bump peek step1
CONF
    if [ -n "${SQUID_BUMP_BYPASS:-}" ]; then
      echo "acl tls_bypass ssl::server_name \"$SQUID_BUMP_BYPASS\""
      echo "ssl_bump splice tls_bypass"
    fi
    echo "ssl_bump bump all"
    if [ -n "${SQUID_BUMP_ORIGIN_CA:-}" ]; then
      echo "tls_outgoing_options cafile=$SQUID_BUMP_ORIGIN_CA"
    fi
  else
    echo "http_port 127.0.0.1:$port"
  fi
  if [ -n "${SQUID_HOSTS_FILE:-}" ]; then echo "hosts_file $SQUID_HOSTS_FILE"; fi
  cat <<CONF
visible_hostname localhost
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log stdio:$dir/access.log
cache_store_log none
coredump_dir $dir
netdb_filename none
pinger_enable off
cache_effective_user $user
shutdown_lifetime 0 seconds
# Every download goes to the origin and through the ICAP service: no cached copies.
cache deny all
cache_mem 8 MB

acl loopback src 127.0.0.0/8 ::1
CONF
  if [ "${SQUID_FAKE_AUTH:-}" = 1 ]; then
    cat <<CONF
auth_param basic program /usr/lib/squid/basic_fake_auth
auth_param basic realm proxy
acl login proxy_auth REQUIRED
http_access allow loopback login
CONF
  else
    echo "http_access allow loopback"
  fi
  echo "http_access deny all"
  if [ "$icap" != none ]; then
    cat <<CONF

icap_enable on
icap_send_client_ip on
icap_send_client_username on
icap_client_username_encode off
CONF
    if [ "${SQUID_ICAP_RESPMOD_ONLY:-}" != 1 ]; then
      echo "icap_service torvane_req reqmod_precache $icap bypass=off"
      echo "adaptation_access torvane_req allow all"
    fi
    cat <<CONF
icap_service torvane_resp respmod_precache $icap bypass=off
adaptation_access torvane_resp allow all

# Squid 5.7 (a bug fixed in 6.13) stops reading a response from the origin once
# 64 KB of its body wait for the ICAP service, and never reads on while the service
# holds the response to scan it whole: such downloads hang. A delay pool makes Squid
# try its paused reads again once a second (at this rate it limits nothing), so a
# paused download goes on within a second. A read pauses when the service holds the
# response for a scan, or when the origin sends 64 KB before the service has
# answered the preview: icapd answers it within a fraction of a millisecond, so
# responses that need no scan go on without a pause unless their origin is as fast
# as a local one. Leave the pool out with Squid 6.13 or later.
#
# The pool's bucket is empty until its first tick, one to two seconds after Squid
# starts (up to one after a reconfiguration). Squid 5.7 stores the body of an
# answer the service gives at REQMOD (a cached refusal, a maintenance page) only
# while the bucket holds bytes, and tries a body it put off again only when the
# client side asks for more, which it already has: such an answer sends its head
# and hangs. Squid chooses the pool again once a response head is there: answers
# that came from no origin leave it then; responses from origins stay in it.
delay_pools 1
delay_class 1 1
delay_parameters 1 1000000000/1000000000
acl from_no_origin hier_code HIER_NONE
acl has_response has response
delay_access 1 deny has_response from_no_origin
delay_access 1 allow all
CONF
  fi
} > "$dir/squid.conf"

if [ "$(id -u)" -eq 0 ]; then chown -R "$user:" "$dir"; fi
