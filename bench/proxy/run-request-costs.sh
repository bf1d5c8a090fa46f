#!/usr/bin/env bash
# What one request costs inside webproxy, counted rather than timed (repeatable on a
# busy machine): webproxy runs under callgrind with one event loop, without filters and
# with Torvane (library mode), and serves REQUESTS keep-alive requests for a 10 KB
# HTML page from a private nginx after a warm-up; the counters cover only those
# requests. Prints per request: instructions, allocations, frees and the instructions
# spent in memset, and the functions of most instructions and allocations.
# Usage: bench/proxy/run-request-costs.sh [REQUESTS [TOP]]   (after building;
#        BENCH_NO_BUILD=1 skips the build, BENCH_KEEP=DIR keeps the dumps in DIR,
#        BENCH_BIN=DIR measures the programs of another build)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=${BENCH_BIN:-$root/build/bin}
requests=${1:-2000}
top=${2:-25}

if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build build -j8 --target webproxy Torvane reg >/dev/null
fi

source bench/proxy/cost_setup.sh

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
  wait_for_engine "$registry"
  fetch "$port" 200
  callgrind_control -z "$pid" >/dev/null
  fetch "$port" "$requests"
  callgrind_control -d "$pid" >/dev/null
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$title ($requests keep-alive requests for a 10 KB page, one loop)"
  report_dump "$out" "$title" "$requests" "$top"
  echo
}

measure "webproxy, no filter" "$work/empty.reg"
measure "webproxy + Torvane" "$work/library/registry.reg" --filter Torvane.so
