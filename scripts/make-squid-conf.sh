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
# When run as root, DIR is given to the user Squid runs as (proxy): Squid will not
# run as root.
set -euo pipefail

dir=${1:?usage: make-squid-conf.sh DIR HTTP_PORT ICAP_URL}
port=${2:?usage: make-squid-conf.sh DIR HTTP_PORT ICAP_URL}
icap=${3:?usage: make-squid-conf.sh DIR HTTP_PORT ICAP_URL}
user=proxy

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

{
  cat <<CONF
http_port 127.0.0.1:$port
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
icap_service torvane_req reqmod_precache $icap bypass=off
icap_service torvane_resp respmod_precache $icap bypass=off
adaptation_access torvane_req allow all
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
