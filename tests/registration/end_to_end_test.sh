#!/usr/bin/env bash
# End to end: the host's administration is installed, regsvr32 registers Torvane,
# webproxy started without --filter loads it from the store and refuses an infected
# download through curl; regsvr32 /u removes it and the next start loads nothing.
#
# Usage: end_to_end_test.sh BIN_DIR SOURCE_DIR
set -euo pipefail

bin=${1:?usage: end_to_end_test.sh BIN_DIR SOURCE_DIR}
src=${2:?usage: end_to_end_test.sh BIN_DIR SOURCE_DIR}
work=$(mktemp -d /tmp/torvane-e2e-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash "$src/scripts/stop-test-clamd.sh" "$work" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do echo "--- $log" >&2; cat "$log" >&2 || true; done
  exit 1
}

export TORVANE_REGISTRY=$work/registry.reg
unset TORVANE_DEBUG_OUTPUT

# The host's administration, then the filter registered with it.
"$bin/webproxy" --install-admin 2004 >"$work/admin.log" 2>&1 || fail "install-admin"
out=$("$bin/regsvr32" "$bin/Torvane.so") || fail "regsvr32: $out"
[ "$out" = "DllRegisterServer in $bin/Torvane.so succeeded." ] || fail "regsvr32 said: $out"

# The filter's configuration: a private clamd, every file inside the work folder.
clamav=$(EICAR_OUT="$work/eicar.com" bash "$src/scripts/start-test-clamd.sh" "$work" $$)
mkdir -p "$work/scan" "$work/stat"
key='HKLM\SOFTWARE\Brindlecote\Torvane'
set_value() { "$bin/reg" add "$key" /v "$1" /t REG_SZ /d "$2" /f >/dev/null; }
set_value UseClamAVLibrary off
set_value ClamAVDirectory "$clamav"
set_value ClamAVScanDirectory "$work/scan/"
set_value StatisticDirectory "$work/stat/"
set_value VirusCacheFilename "$work/viruscache.txt"
set_value URIexceptionFilename "$work/exceptions.txt"
set_value AccessForbiddenPageTemplateFilename "$src/data/access-denied.html"
set_value DebugFilename "$work/Torvane.log"
set_value Debug on

# The origin: an infected ZIP and a clean one.
mkdir -p "$work/www"
(cd "$work" && zip -q www/infected.zip eicar.com)
printf 'nothing to find here\n' >"$work/clean.txt"
(cd "$work" && zip -q www/clean.zip clean.txt)
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/origin.log" 2>&1 &
pids+=($!)

# Waits until a log holds a line matching a pattern; prints that line.
wait_for_line() {
  local log=$1 pattern=$2
  for _ in $(seq 1 100); do
    if line=$(grep -m1 -E "$pattern" "$log" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
origin_port=$(wait_for_line "$work/origin.log" 'port [0-9]+' | sed -E 's/.*port ([0-9]+).*/\1/') ||
  fail "origin did not start"

start_proxy() {
  local log=$1
  "$bin/webproxy" --listen 127.0.0.1:0 --quiet 2>"$log" &
  proxy_pid=$!
  pids+=("$proxy_pid")
  proxy=$(wait_for_line "$log" 'listening on ' | sed -E 's/.*listening on ([^ ]+).*/\1/') ||
    fail "webproxy did not start"
}
stop_proxy() {
  kill -TERM "$proxy_pid"
  wait "$proxy_pid" || true
}

start_proxy "$work/proxy1.log"
grep -q "registered web filter \"Virus filter for ISA Server\" {D8371ADC-F81B-46B3-A276-9A2B3B211EF9}: $bin/Torvane.so" \
  "$work/proxy1.log" || fail "the registered filter was not listed"
grep -q "filter $bin/Torvane.so loaded" "$work/proxy1.log" || fail "Torvane.so was not loaded"

code=$(curl -s -o "$work/clean.out" -w '%{http_code}' -x "http://$proxy" \
  "http://127.0.0.1:$origin_port/clean.zip") || fail "curl clean"
[ "$code" = 200 ] || fail "clean download: status $code"
cmp -s "$work/clean.out" "$work/www/clean.zip" || fail "clean download changed"

code=$(curl -s -o "$work/infected.out" -w '%{http_code}' -x "http://$proxy" \
  "http://127.0.0.1:$origin_port/infected.zip") || true
grep -q "Torvane.Test.EICAR" "$work/infected.out" || fail "infected download not refused (status $code)"
cmp -s "$work/infected.out" "$work/www/infected.zip" && fail "infected download passed"
stop_proxy

# Unregistered: the next start loads nothing.
out=$("$bin/regsvr32" /u "$bin/Torvane.so") || fail "regsvr32 /u: $out"
start_proxy "$work/proxy2.log"
grep -q "no web filters registered" "$work/proxy2.log" || fail "filters still registered"
grep -q "with 0 filters" "$work/proxy2.log" || fail "a filter was loaded"
stop_proxy
echo "end to end: ok"
