#!/usr/bin/env bash
# HTTPS load run. Prints, in one run, for each target in front of the same nginx
# origin (a 10 KB page, over TLS with the test PKI's origin.test leaf):
#  - new TLS connections per second, one request each (a full handshake every time),
#    with the CPU time of the target's processes per connection;
#  - kept-alive requests per second over TLS connections, with CPU time per request;
# min/median/max of BENCH_PASSES passes (default 3) of SECONDS_PER_PASS (default 5)
# with BENCH_CLIENTS clients (default 16) of build/bin/tls_load; then each target's
# connections and requests per CPU-second relative to Squid ssl-bump with icapd.
# Targets:
#  - nginx as a TLS-terminating reverse proxy (to the origin over HTTP, upstream
#    keepalive pool): the anchor of one TLS hop;
#  - Squid ssl-bump (the unpacked squid-openssl) without ICAP: Squid's own cost;
#  - Squid ssl-bump handing every request and response to icapd with Torvane
#    (library mode);
#  - webproxy with Torvane (library mode, a state of its own) intercepting TLS, and the
#    same requests to the origin's plain HTTP port through it (the plain figure the
#    intercepted one is measured against).
# A target is one add_target line below (after starting it): a name, the URL clients
# ask for, the CA they trust, the forward proxy they CONNECT through (or "" with the
# address the URL's host is reached at), and the pids whose CPU time counts.
#
# Usage: bench/tls/run-tls-bench.sh [SECONDS_PER_PASS]
#        (after building; BENCH_NO_BUILD=1 runs what build/bin holds as it is)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=$root/build/bin
duration=${1:-5}
passes=${BENCH_PASSES:-3}
clients=${BENCH_CLIENTS:-16}
squid_openssl=${SQUID_OPENSSL_DIR:-/var/cache/torvane/squid-openssl}

if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build build -j8 --target icapd webproxy Torvane reg tls_load >/dev/null
fi
[ -x "$squid_openssl/usr/sbin/squid" ] ||
  { echo "no squid-openssl in $squid_openssl: run scripts/install-squid-openssl.sh" >&2; exit 1; }

work=$(mktemp -d /tmp/torvane-tls-bench-XXXXXX)
chmod 755 "$work"  # Squid runs as proxy and must reach its folder
pids=()
squids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Squid takes a moment to stop; its folder goes only after it.
  for pid in "${squids[@]}"; do wait "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_port() {
  for _ in $(seq 1 500); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.02
  done
  echo "nothing listens on $1: $2" >&2
  exit 1
}

pki=$(bash scripts/make-test-pki.sh "$root/build/test-pki")
python3 bench/proxy/make_bench_files.py "$work/www"

# The origin: plain HTTP for the reverse proxy, HTTPS as origin.test for the others.
origin_port=$(free_port)
origin_tls_port=$(free_port)
source bench/proxy/origin_nginx.sh
start_origin_nginx "$work/origin" "$work/www" "$origin_port" 4 "$origin_tls_port" \
  "$pki/origin.pem" "$pki/origin.key"
origin_pid=$origin_nginx_pid
pids+=("$origin_pid")
url="https://origin.test:$origin_tls_port/page.html"
echo "127.0.0.1 origin.test" >"$work/hosts"

targets=()
# add_target NAME URL CAFILE PROXY CONNECT PID...
json_or_null() { if [ -n "$1" ]; then echo "\"$1\""; else echo null; fi; }
add_target() {
  local name=$1 at=$2 ca=$3 proxy=$4 connect=$5
  shift 5
  targets+=("{\"name\": \"$name\", \"url\": \"$at\", \"cafile\": \"$ca\",
    \"proxy\": $(json_or_null "$proxy"), \"connect\": $(json_or_null "$connect"),
    \"pids\": [$(IFS=,; echo "$*")]}")
}

# nginx terminating TLS as origin.test, to the origin over HTTP.
terminator_port=$(free_port)
start_nginx_proxy "$work/terminator" "$terminator_port" "$origin_port" "$pki/origin.pem" \
  "$pki/origin.key"
terminator_pid=$nginx_proxy_pid
pids+=("$terminator_pid")
wait_for_port "$terminator_port" "the terminating nginx"
add_target "nginx, TLS-terminating reverse proxy" "$url" "$pki/origin-ca.pem" "" \
  "127.0.0.1:$terminator_port" "$terminator_pid"

# start_squid NAME ICAP_URL: Squid ssl-bump on a free port; sets squid_port, squid_pid.
start_squid() {
  squid_port=$(free_port)
  SQUID_BUMP_CA_CERT="$pki/proxy-ca.pem" SQUID_BUMP_CA_KEY="$pki/proxy-ca.key" \
    SQUID_BUMP_ORIGIN_CA="$pki/origin-ca.pem" SQUID_HOSTS_FILE="$work/hosts" \
    SQUID_CERTGEN="$squid_openssl/usr/lib/squid/security_file_certgen" \
    bash scripts/make-squid-conf.sh "$work/$1" "$squid_port" "$2"
  "$squid_openssl/usr/sbin/squid" -N -f "$work/$1/squid.conf" </dev/null \
    >"$work/$1.out" 2>&1 &
  squid_pid=$!
  pids+=("$squid_pid")
  squids+=("$squid_pid")
  wait_for_port "$squid_port" "Squid: $(tail -n 3 "$work/$1/cache.log" 2>/dev/null)"
}

start_squid squid none
add_target "Squid ssl-bump, no ICAP" "$url" "$pki/proxy-ca.pem" "127.0.0.1:$squid_port" "" \
  "$squid_pid"

# icapd with Torvane in library mode, Debug off (scan results are logged anyway).
bash scripts/make-test-signatures.sh "$work/db" >/dev/null
bash scripts/configure-state.sh "$work/state" library "$work/db" >/dev/null
export TORVANE_REGISTRY=$work/state/registry.reg
"$bin/reg" add 'HKLM\SOFTWARE\Brindlecote\Torvane' /v Debug /t REG_SZ /d off /f >/dev/null
"$bin/icapd" --listen 127.0.0.1:0 --quiet --filter Torvane.so --signatures "$work/db" \
  </dev/null >/dev/null 2>"$work/icapd.log" &
icapd_pid=$!
pids+=("$icapd_pid")
for _ in $(seq 1 500); do
  grep -q 'listening on' "$work/icapd.log" 2>/dev/null &&
    grep -q 'WorkingThread: ClamAV engine loading in' "$work/state/Torvane.log" 2>/dev/null && break
  sleep 0.02
done
icap_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/icapd.log")
[ -n "$icap_port" ] || { echo "icapd did not start: $(cat "$work/icapd.log")" >&2; exit 1; }
start_squid squid-icap "icap://127.0.0.1:$icap_port/torvane"
add_target "Squid ssl-bump + icapd + Torvane" "$url" "$pki/proxy-ca.pem" \
  "127.0.0.1:$squid_port" "" "$squid_pid" "$icapd_pid"

# webproxy intercepting TLS with Torvane, on a state of its own; it finds the origin as
# localhost, which the origin's leaf names too.
bash scripts/configure-state.sh "$work/state-webproxy" library "$work/db" >/dev/null
export TORVANE_REGISTRY=$work/state-webproxy/registry.reg
"$bin/reg" add 'HKLM\SOFTWARE\Brindlecote\Torvane' /v Debug /t REG_SZ /d off /f >/dev/null
on_servers=()
loop_args=()
source bench/proxy/start_webproxy.sh
start_proxy "$work/webproxy.log" --filter Torvane.so --tls-ca-cert "$pki/proxy-ca.pem" \
  --tls-ca-key "$pki/proxy-ca.key" --tls-origin-ca "$pki/origin-ca.pem" \
  --connect-ports "$origin_tls_port"
for _ in $(seq 1 500); do
  grep -q 'WorkingThread: ClamAV engine loading in' "$work/state-webproxy/Torvane.log" \
    2>/dev/null && break
  sleep 0.02
done
add_target "webproxy + Torvane, intercepting" "https://localhost:$origin_tls_port/page.html" \
  "$pki/proxy-ca.pem" "127.0.0.1:$started_port" "" "$started_pid"
add_target "webproxy + Torvane, plain HTTP" "http://127.0.0.1:$origin_port/page.html" \
  "$pki/proxy-ca.pem" "127.0.0.1:$started_port" "" "$started_pid"

cat >"$work/tls.json" <<JSON
{
  "load": "$bin/tls_load",
  "duration": $duration,
  "passes": $passes,
  "clients": $clients,
  "origin_pids": [$origin_pid],
  "reference": "Squid ssl-bump + icapd + Torvane",
  "targets": [$(IFS=,; echo "${targets[*]}")]
}
JSON
python3 bench/tls/tls_matrix.py "$work/tls.json"
