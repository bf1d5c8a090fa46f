#!/usr/bin/env bash
# What one request through Squid costs inside icapd, counted rather than timed
# (repeatable on a busy machine): icapd runs under callgrind with one event loop, with
# Torvane (library mode) and without filters, behind Debian's Squid (REQMOD and
# RESPMOD, as make-squid-conf.sh sets it up), and Squid serves REQUESTS keep-alive
# requests for a 10 KB HTML page from a private nginx after a warm-up; the counters
# cover only those requests. Prints per HTTP request (two ICAP requests): instructions,
# allocations, frees and the instructions spent in memset, and the functions of most
# instructions and allocations.
# Usage: bench/icap/run-icap-costs.sh [REQUESTS [TOP]]   (after building;
#        BENCH_NO_BUILD=1 skips the build, BENCH_KEEP=DIR keeps the dumps in DIR,
#        BENCH_BIN=DIR measures the programs of another build)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=${BENCH_BIN:-$root/build/bin}
requests=${1:-1000}
top=${2:-25}

if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build build -j8 --target icapd Torvane reg >/dev/null
fi

source bench/proxy/cost_setup.sh

# $1: title, $2: registry file, the rest: icapd's options.
measure() {
  local title=$1 registry=$2 log=$work/icapd.log out=$work/callgrind.out
  shift 2
  rm -f "$out"*
  local icap_port squid_port
  icap_port=$(free_port)
  # One event loop: the loops follow the CPUs the process may run on.
  TORVANE_REGISTRY=$registry taskset -c 0 valgrind --tool=callgrind \
    --callgrind-out-file="$out" "$bin/icapd" --listen "127.0.0.1:$icap_port" --quiet \
    --signatures "$work/db" "$@" </dev/null >/dev/null 2>"$log" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 3000); do
    grep -q 'listening on' "$log" && break
    sleep 0.02
  done
  grep -q 'listening on' "$log" || { echo "icapd did not start: $(cat "$log")" >&2; exit 1; }
  wait_for_engine "$registry"
  squid_port=$(free_port)
  bash scripts/make-squid-conf.sh "$work/squid-$icap_port" "$squid_port" \
    "icap://127.0.0.1:$icap_port/torvane"
  /usr/sbin/squid -N -f "$work/squid-$icap_port/squid.conf" </dev/null >/dev/null 2>&1 &
  local squid_pid=$!
  pids+=($squid_pid)
  for _ in $(seq 1 1500); do
    curl -s -o /dev/null -x "http://127.0.0.1:$squid_port" "$origin/page.html" && break
    sleep 0.02
  done
  fetch "$squid_port" 100
  callgrind_control -z "$pid" >/dev/null
  fetch "$squid_port" "$requests"
  callgrind_control -d "$pid" >/dev/null
  kill -TERM "$squid_pid"
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  wait "$squid_pid" 2>/dev/null || true
  echo "$title ($requests keep-alive requests through Squid for a 10 KB page, one loop)"
  report_dump "$out" "$title" "$requests" "$top"
  echo
}

measure "icapd, no filter" "$work/empty.reg"
measure "icapd + Torvane" "$work/library/registry.reg" --filter Torvane.so
