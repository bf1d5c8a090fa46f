#!/usr/bin/env bash
# The main job, on a fresh Debian 12 machine: installs what is missing, builds,
# makes a state folder with Torvane's configuration (in-process engine), installs
# the host's administration and registers Torvane with it (regsvr32), starts a
# local demo origin and webproxy, which loads the registered filter, on
# 127.0.0.1:8080 in the foreground, and prints the commands that show it at work.
# Ctrl-C stops it cleanly.
#
# HTTPS too: webproxy intercepts TLS with a demo CA made in the state folder
# (tls/proxy-ca.pem, which the printed curl commands trust), the demo files are served
# over https on DEMO_TLS_ORIGIN_PORT as well, with a certificate of a demo origin CA
# that webproxy trusts, and 127.0.0.1 is on the bypass list (tunnelled blind).
#
# Environment: TORVANE_STATE (default ./state), DEMO_PROXY_PORT (8080),
# DEMO_ORIGIN_PORT (8081), DEMO_TLS_ORIGIN_PORT (8443).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
proxy_port=${DEMO_PROXY_PORT:-8080}
origin_port=${DEMO_ORIGIN_PORT:-8081}
tls_origin_port=${DEMO_TLS_ORIGIN_PORT:-8443}
state=${TORVANE_STATE:-$root/state}

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target webproxy webproxyadmin Torvane reg regsvr32

source scripts/demo-setup.sh
start_https_origin
trap 'kill "$origin_pid" "$https_origin_pid" 2>/dev/null || true' EXIT

proxy="http://127.0.0.1:$proxy_port"

# The commands are printed once Torvane can scan.
print_commands() {
  wait_for_engine
  cat <<EOT

Torvane is ready. Its state is in $state (registry.reg, Torvane.log,
viruscache.txt, statistics/, scan/). The demo origin serves $state/www on $origin,
and over https on $https.
In another terminal, paste:

$(print_download_commands)
$(print_https_commands "webproxy intercepts the connection")
  # an "MZ" file with the test string, and a JPEG, which is not scanned
  curl -s -o /dev/null -w '%{http_code}\n' -x $proxy $origin/eicar.exe
  curl -s -o /dev/null -w '%{http_code}\n' -x $proxy $origin/picture.jpg
  # the reload page: Torvane reads its configuration again
  curl -x $proxy $origin/Torvane.reload.config
  # what Torvane did, step by step
  tail -n 20 $state/Torvane.log
  # reg (and the setup programs) on the same registry
  $export_line
  $root/build/bin/reg query 'HKLM\\SOFTWARE\\Brindlecote\\Torvane'
  # the filter's registration with the host (regsvr32 /u takes it out again)
  $root/build/bin/reg query 'HKLM\\SOFTWARE\\WebProxy\\Administration\\WebFilters\\{D8371ADC-F81B-46B3-A276-9A2B3B211EF9}'

Ctrl-C stops webproxy cleanly.

EOT
}
print_commands &
printer_pid=$!
trap 'kill "$origin_pid" "$https_origin_pid" "$printer_pid" 2>/dev/null || true' EXIT

status=0
build/bin/webproxy --listen "127.0.0.1:$proxy_port" --tls-ca-cert "$tls/proxy-ca.pem" \
  --tls-ca-key "$tls/proxy-ca.key" --tls-origin-ca "$tls/origin-ca.pem" \
  --tls-bypass "$tls/bypass.txt" --connect-ports "443,$tls_origin_port" || status=$?
exit "$status"
