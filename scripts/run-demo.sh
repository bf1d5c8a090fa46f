#!/usr/bin/env bash
# The main job, on a fresh Debian 12 machine: installs what is missing, builds,
# makes a state folder with Torvane's configuration (in-process engine), installs
# the host's administration and registers Torvane with it (regsvr32), starts a
# local demo origin and webproxy, which loads the registered filter, on
# 127.0.0.1:8080 in the foreground, and prints the commands that show it at work.
# Ctrl-C stops it cleanly.
#
# Environment: TORVANE_STATE (default ./state), DEMO_PROXY_PORT (8080),
# DEMO_ORIGIN_PORT (8081).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
proxy_port=${DEMO_PROXY_PORT:-8080}
origin_port=${DEMO_ORIGIN_PORT:-8081}
state=${TORVANE_STATE:-$root/state}

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target webproxy webproxyadmin Torvane reg regsvr32

mkdir -p "$state"
state=$(cd "$state" && pwd)

# The signatures: ClamAV's own databases when this machine has them, otherwise
# the project's test database (it knows the EICAR test file only).
if compgen -G '/var/lib/clamav/*.c[vl]d' >/dev/null; then
  db=/var/lib/clamav
  echo "run-demo: signatures from $db (ClamAV's databases on this machine)"
else
  db="$state/db"
  echo "run-demo: signatures from the project's test database in $db" \
    "(no databases in /var/lib/clamav)"
fi
EICAR_OUT="$state/eicar.com" bash scripts/make-test-signatures.sh "$state/testdb" >/dev/null
if [ "$db" = "$state/db" ]; then
  rm -rf "$db"
  mv "$state/testdb" "$db"
else
  rm -rf "$state/testdb"
fi
export_line=$(bash scripts/configure-state.sh "$state" library "$db")
eval "$export_line"

# Registered as an administrator does it: the host's administration objects, then
# the filter's self-registration through them. webproxy loads what is registered.
build/bin/webproxy --install-admin 2004
build/bin/regsvr32 build/bin/Torvane.so

python3 scripts/make-demo-files.py "$state/www" "$state/eicar.com"
rm -f "$state/eicar.com"
python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$state/www" \
  >"$state/origin.log" 2>&1 &
origin_pid=$!
trap 'kill "$origin_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$origin_port/" && break
  sleep 0.05
done

proxy="http://127.0.0.1:$proxy_port"
origin="http://127.0.0.1:$origin_port"
: > "$state/Torvane.log"

# The commands are printed once Torvane has built its engine (its working thread
# does that after the start; until then downloads would pass unscanned).
print_commands() {
  for _ in $(seq 1 600); do
    grep -q 'WorkingThread: ClamAV engine loading in' "$state/Torvane.log" 2>/dev/null && break
    sleep 0.1
  done
  cat <<EOT

Torvane is ready. Its state is in $state (registry.reg, Torvane.log,
viruscache.txt, statistics/, scan/). The demo origin serves $state/www on $origin.
In another terminal, paste:

  # a clean download arrives intact (compare the checksums)
  curl -s -x $proxy $origin/clean.zip -o /tmp/clean.zip; sha256sum /tmp/clean.zip $state/www/clean.zip
  # an infected download is refused with the access-denied page (403)
  curl -i -x $proxy $origin/eicar.zip
  # Torvane's working thread puts the URL into its virus cache at its next tick (about
  # a second); this waits until the cache file holds it
  until grep -qsF '$origin/eicar.zip' $state/viruscache.txt; do sleep 0.2; done
  # the same URL again: refused from the virus cache, the origin is not asked (its log
  # counts the requests for eicar.zip before and after)
  before=\$(grep -c 'GET /eicar.zip' $state/origin.log)
  curl -i -x $proxy $origin/eicar.zip
  echo "origin asked for eicar.zip: \$before times before, \$(grep -c 'GET /eicar.zip' $state/origin.log) after"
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
trap 'kill "$origin_pid" "$printer_pid" 2>/dev/null || true' EXIT

status=0
build/bin/webproxy --listen "127.0.0.1:$proxy_port" || status=$?
exit "$status"
