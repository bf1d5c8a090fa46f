# What both demos share, sourced by run-demo.sh and run-demo-squid.sh from the
# repository's top folder once the build is done: the state folder with Torvane's
# configuration (in-process engine), the host's administration installed and
# Torvane registered with it (regsvr32), the demo files, and the demo origin on
# 127.0.0.1:$origin_port.
# Expects: state (folder), origin_port. Sets: state (absolute), db, export_line
# (the line that points programs at the registry file, already applied here),
# origin (its URL), origin_pid (the caller's EXIT trap stops it).

mkdir -p "$state"
state=$(cd "$state" && pwd)

# The signatures: ClamAV's own databases when this machine has them, otherwise
# the project's test database (it knows the EICAR test file only).
if compgen -G '/var/lib/clamav/*.c[vl]d' >/dev/null; then
  db=/var/lib/clamav
  echo "demo: signatures from $db (ClamAV's databases on this machine)"
else
  db="$state/db"
  echo "demo: signatures from the project's test database in $db" \
    "(no databases in /var/lib/clamav)"
fi
EICAR_OUT="$state/eicar.com" bash scripts/make-test-signatures.sh "$state/testdb" >/dev/null
if [ "$db" = "$state/db" ]; then
  rm -rf "$db"
  mv "$state/testdb" "$db"
else
  rm -rf "$state/testdb"
fi
# The recommended settings for large downloads: scanned whole up to 100 MB, the client
# kept alive after 10 s of holding.
export_line=$(MAX_SIZE_FOR_SCANNING=104857600 TRICKLE_AFTER=10 \
  bash scripts/configure-state.sh "$state" library "$db")
eval "$export_line"

# Registered as an administrator does it: the host's administration objects, then
# the filter's self-registration through them. The host loads what is registered.
build/bin/webproxy --install-admin 2004
build/bin/regsvr32 build/bin/Torvane.so

python3 scripts/make-demo-files.py "$state/www" "$state/eicar.com"
rm -f "$state/eicar.com"
python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$state/www" \
  >"$state/origin.log" 2>&1 &
origin_pid=$!
origin="http://127.0.0.1:$origin_port"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$origin/" && break
  sleep 0.05
done
: > "$state/Torvane.log"

# The demos' HTTPS: a demo proxy CA, a demo origin CA and the origin's certificate (for
# localhost and 127.0.0.1) made in $state/tls, 127.0.0.1 on a bypass list, and the demo
# files served over https on 127.0.0.1:$tls_origin_port. Expects: tls_origin_port.
# Sets: tls (the folder), https (the origin's URL), https_origin_pid (the caller stops it).
start_https_origin() {
  tls=$(bash scripts/make-test-pki.sh "$state/tls")
  echo 127.0.0.1 >"$tls/bypass.txt"
  python3 scripts/https-origin.py "$tls/origin.pem" "$tls/origin.key" "$tls_origin_port" \
    "$state/www" >"$state/https-origin.log" 2>&1 &
  https_origin_pid=$!
  https="https://localhost:$tls_origin_port"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null --cacert "$tls/origin-ca.pem" "$https/" && break
    sleep 0.05
  done
}

# The HTTPS commands for the proxy at $proxy: the downloads over https, the proxy's
# certificate trusted, and the bypassed host. Argument: what the proxy does with the
# connection, for the first comment line.
print_https_commands() {
  cat <<EOT
  # HTTPS: $1 with a certificate of the demo proxy CA, which
  # curl trusts here; Torvane sees https URLs
$(print_download_commands "$https" "--cacert $tls/proxy-ca.pem" "$state/https-origin.log")
  # 127.0.0.1 is on the bypass list ($tls/bypass.txt): tunnelled, not scanned; the
  # client sees the origin's own certificate (only the demo origin CA vouches for it)
  curl -s -o /dev/null -w '%{http_code}\n' --cacert $tls/origin-ca.pem -x $proxy https://127.0.0.1:$tls_origin_port/eicar.zip
EOT
}

# Waits until Torvane has built its engine (its working thread does that after the
# start; until then downloads would pass unscanned).
wait_for_engine() {
  for _ in $(seq 1 600); do
    grep -q 'WorkingThread: ClamAV engine loading in' "$state/Torvane.log" 2>/dev/null && return
    sleep 0.1
  done
}

# The commands both demos print for their proxy at $proxy: a clean download, a refusal,
# and the same URL refused again from the virus cache without the origin. Arguments,
# all optional: another origin URL, more curl options, that origin's request log.
print_download_commands() {
  local at=${1:-$origin} opts=${2:-} log=${3:-$state/origin.log}
  local curl="curl${opts:+ $opts} -x $proxy"
  cat <<EOT
  # a clean download arrives intact (compare the checksums)
  $curl -s $at/clean.zip -o /tmp/clean.zip; sha256sum /tmp/clean.zip $state/www/clean.zip
  # an infected download is refused with Torvane's access-denied page (403)
  $curl -i $at/eicar.zip
  # Torvane's working thread puts the URL into its virus cache at its next tick (about
  # a second); this waits until the cache file holds it
  until grep -qsF '$at/eicar.zip' $state/viruscache.txt; do sleep 0.2; done
  # the same URL again: refused from the virus cache, the origin is not asked (its log
  # counts the requests for eicar.zip before and after)
  before=\$(grep -c 'GET /eicar.zip' $log)
  $curl -i $at/eicar.zip
  echo "origin asked for eicar.zip: \$before times before, \$(grep -c 'GET /eicar.zip' $log) after"
EOT
}
