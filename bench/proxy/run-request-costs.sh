#!/usr/bin/env bash
# What one request costs inside webproxy, counted rather than timed (repeatable on a
# busy machine): webproxy runs under callgrind with one event loop, without filters and
# with Torvane (library mode), and serves REQUESTS keep-alive requests for a 10 KB
# HTML page from a private nginx after a warm-up; the counters cover only those
# requests. Prints per request: instructions, allocations, frees and the instructions
# spent in memset, and the functions of most instructions and allocations.
# Usage: bench/proxy/run-request-costs.sh [REQUESTS [TOP]]   (after building;
#        BENCH_NO_BUILD=1 skips the build, BENCH_KEEP=DIR keeps the dumps in DIR)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=$root/build/bin
requests=${1:-2000}
top=${2:-25}

if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build build -j8 --target webproxy Torvane reg >/dev/null
fi

work=$(mktemp -d /tmp/torvane-costs-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

python3 bench/proxy/make_bench_files.py "$work/www" 0
bash scripts/make-test-signatures.sh "$work/db" >/dev/null
origin_port=$(free_port)
source bench/proxy/origin_nginx.sh
start_origin_nginx "$work/nginx" "$work/www" "$origin_port" 1
pids+=($origin_nginx_pid)
origin="http://127.0.0.1:$origin_port"

bash scripts/configure-state.sh "$work/library" library "$work/db" >/dev/null
TORVANE_REGISTRY=$work/library/registry.reg "$bin/reg" add 'HKLM\SOFTWARE\Brindlecote\Torvane' \
  /v Debug /t REG_SZ /d off /f >/dev/null

# Requests over one keep-alive connection; $1: proxy port, $2: how many.
fetch() {
  python3 - "$1" "$2" "$origin/page.html" <<'PY'
import http.client, sys
port, count, url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
for _ in range(count):
    conn.request("GET", url)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200 or len(body) != 10240:
        sys.exit("unexpected response: %d, %d bytes" % (r.status, len(body)))
PY
}

# $1: title, $2: registry file, the rest: webproxy's options.
measure() {
  local title=$1 registry=$2 log=$work/proxy.log out=$work/callgrind.out
  shift 2
  rm -f "$out"*
  TORVANE_REGISTRY=$registry valgrind --tool=callgrind --callgrind-out-file="$out" \
    "$bin/webproxy" --listen 127.0.0.1:0 --quiet --loops 1 "$@" </dev/null >/dev/null \
    2>"$log" &
  local pid=$!
  pids+=($pid)
  local port=
  for _ in $(seq 1 3000); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
    [ -n "$port" ] && break
    sleep 0.02
  done
  [ -n "$port" ] || { echo "webproxy did not start: $(cat "$log")" >&2; exit 1; }
  if [ "$registry" != "$work/empty.reg" ]; then
    for _ in $(seq 1 3000); do
      grep -q 'WorkingThread: ClamAV engine loading in' "$work/library/Torvane.log" 2>/dev/null &&
        break
      sleep 0.05
    done
  fi
  fetch "$port" 200
  callgrind_control -z "$pid" >/dev/null
  fetch "$port" "$requests"
  callgrind_control -d "$pid" >/dev/null
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  local dump
  dump=$(ls -t "$out".* 2>/dev/null | head -1)
  [ -n "$dump" ] || { echo "no callgrind dump" >&2; exit 1; }
  if [ -n "${BENCH_KEEP:-}" ]; then
    mkdir -p "$BENCH_KEEP"
    cp "$dump" "$BENCH_KEEP/$(echo "$title" | tr -c 'A-Za-z0-9\n' '-').callgrind"
  fi
  echo "$title ($requests keep-alive requests for a 10 KB page, one loop)"
  python3 bench/proxy/callgrind_costs.py "$dump" "$requests" "$top"
  echo
}

measure "webproxy, no filter" "$work/empty.reg"
measure "webproxy + Torvane" "$work/library/registry.reg" --filter Torvane.so
