#!/usr/bin/env bash
# Load run through webproxy. Prints, in one run:
#  - requests per second and p50/p99 latency for a 10 KB HTML page with 16
#    concurrent clients (wrk): direct to nginx, through webproxy without filters,
#    through webproxy with a test filter taking every notification, through webproxy
#    with Torvane;
#  - the time to the last byte of a clean 2,000,000-byte ZIP: direct, and through
#    webproxy with Torvane in library mode and in clamdscan mode (checked in
#    Torvane's log to have been scanned), beside cl_scanfile alone on the same files
#    with the filter's engine settings. Each download gets a ZIP of its own: the
#    engine (and clamd) skip files whose digest they found clean before, so a repeated
#    file would measure that cache rather than a scan. The repeated case is printed
#    apart, for library mode against cl_scanfile alone repeated on one file;
#  - the comparison with other proxies (proxy_matrix.py): for 16, 256 and 1,024
#    clients, nginx serving the page directly, nginx as a proxy (upstream keepalive
#    pool, worker_processes auto), HAProxy (http-reuse always, its default threads),
#    webproxy without filters and with Torvane: requests/s, p99, CPU time per
#    request and resident memory, for keep-alive clients, a chunked gzip origin
#    response and Connection: close clients, min/median/max of three passes; the
#    memory of 1,024 idle connections; and the time until 1, 4 and 8 distinct clean
#    ZIPs fetched at once have arrived through webproxy + Torvane, beside
#    cl_scanfile scanning the same files at once on one engine.
# Usage: bench/proxy/run-proxy-bench.sh [SECONDS_PER_RUN [SECONDS_PER_MATRIX_PASS]]
#        (after building; BENCH_PASSES sets the matrix's passes, default 3)
# Environment:
#   BENCH_BEFORE=DIR         also webproxy of another checkout's build (DIR/build/bin,
#                            its own Torvane.so and scripts), "(before)" in the matrix
#   BENCH_SERVER_CPUS=LIST   the CPUs of the proxies (taskset -c), BENCH_ORIGIN_CPUS
#   BENCH_LOAD_CPUS=LIST     those of the origin (default the proxies'), and those of
#                            wrk: the load never takes the servers' CPUs; every proxy
#                            then gets as many workers (loops, threads) as it has CPUs
#   BENCH_MATRIX_ONLY=1      the comparison with other proxies only
#   BENCH_KINDS="0 1 2"      which of its kinds of request (keep-alive, gzip, close)
#   BENCH_CLIENTS="16 256 1024"
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=$root/build/bin
duration=${1:-5}
matrix_duration=${2:-3}
passes=${BENCH_PASSES:-3}
runs=15
zip_counts=(1 4 8)
zip_files=$((runs + passes * (1 + 4 + 8)))

# 1,024 clients and as many origin connections need more descriptors than the default.
ulimit -n "$(ulimit -Hn)"

before_root=${BENCH_BEFORE:-}
before_bin=$before_root/build/bin
if [ -n "$before_root" ] && [ ! -x "$before_bin/webproxy" ]; then
  echo "no webproxy in $before_bin" >&2
  exit 1
fi
# The servers on their CPUs, the load on others.
server_cpus=${BENCH_SERVER_CPUS:-}
load_cpus=${BENCH_LOAD_CPUS:-}
on_servers=()
on_load=()
workers=""
if [ -n "$server_cpus" ]; then
  on_servers=(taskset -c "$server_cpus")
  workers=$(taskset -c "$server_cpus" nproc)
fi
[ -n "$load_cpus" ] && on_load=(taskset -c "$load_cpus")
on_origin=("${on_servers[@]}")
[ -n "${BENCH_ORIGIN_CPUS:-}" ] && on_origin=(taskset -c "$BENCH_ORIGIN_CPUS")
loop_args=()
[ -n "$workers" ] && loop_args=(--loops "$workers")

# BENCH_NO_BUILD=1 runs what build/bin holds as it is.
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build build -j8 --target webproxy Torvane reg bench_scan_time \
    webproxy_test_filter >/dev/null
fi

work=$(mktemp -d /tmp/torvane-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -f "$work/clamd/clamd.pid" ] && bash scripts/stop-test-clamd.sh "$work/clamd"
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Files, signatures, the origin.
python3 bench/proxy/make_bench_files.py "$work/www" "$zip_files"
bash scripts/make-test-signatures.sh "$work/db" >/dev/null
origin_port=$(free_port)
# Four workers: the origin must not be what limits the proxies in front of it.
source bench/proxy/origin_nginx.sh
"${on_servers[@]}" "${on_origin[@]}" "${on_load[@]}" true  # the CPU lists are valid
ORIGIN_NGINX_PREFIX="${on_origin[*]}" start_origin_nginx "$work/nginx" "$work/www" "$origin_port" 4
origin_pid=$origin_nginx_pid
pids+=($origin_pid)
origin="http://127.0.0.1:$origin_port"

source bench/proxy/start_webproxy.sh

# Torvane's state for one scan mode, Debug off (scan results are logged anyway);
# CONFIGURE_ROOT: the checkout whose scripts and reg write it (default this one).
configure() {
  local state=$1 mode=$2 db=$3 clamav=${4:-/usr/bin/} root=${CONFIGURE_ROOT:-$root}
  TORVANE_BIN=$root/build/bin bash "$root/scripts/configure-state.sh" "$state" "$mode" "$db" \
    "$clamav" >/dev/null
  TORVANE_REGISTRY=$state/registry.reg "$root/build/bin/reg" \
    add 'HKLM\SOFTWARE\Brindlecote\Torvane' /v Debug /t REG_SZ /d off /f >/dev/null
}
wait_for_engine() {
  for _ in $(seq 1 500); do
    grep -q 'WorkingThread: ClamAV engine loading in' "$1" 2>/dev/null && return 0
    sleep 0.02
  done
}

# Without --filter webproxy loads what its administration store holds: an empty one.
TORVANE_REGISTRY=$work/empty.reg start_proxy "$work/plain.log"
plain_port=$started_port
plain_pid=$started_pid
# The host's own cost of the filter interface: the tests' filter module takes every
# notification and passes each chunk on.
start_proxy "$work/testfilter.log" --filter webproxy_test_filter.so
testfilter_port=$started_port
configure "$work/library" library "$work/db"
TORVANE_REGISTRY=$work/library/registry.reg start_proxy "$work/library.log" --filter Torvane.so
library_port=$started_port
library_pid=$started_pid
# Scans wait for the engine that Torvane's working thread builds after the start.
wait_for_engine "$work/library/Torvane.log"
if [ -n "$before_root" ]; then
  TORVANE_REGISTRY=$work/empty.reg WEBPROXY_BIN=$before_bin start_proxy "$work/before-plain.log"
  before_plain_port=$started_port
  before_plain_pid=$started_pid
  CONFIGURE_ROOT=$before_root configure "$work/before-library" library "$work/db"
  TORVANE_REGISTRY=$work/before-library/registry.reg WEBPROXY_BIN=$before_bin \
    start_proxy "$work/before-library.log" --filter "$before_bin/Torvane.so"
  before_library_port=$started_port
  before_library_pid=$started_pid
  wait_for_engine "$work/before-library/Torvane.log"
fi

if [ -z "${BENCH_MATRIX_ONLY:-}" ]; then
# wrk's figures: requests/s, p50 ms, p99 ms. $1: proxy port or "" for direct.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000;
    printf "%.3f", n }'
}
wrk_run() {
  local port=$1 out
  if [ -z "$port" ]; then
    out=$("${on_load[@]}" wrk -t4 -c16 -d"${duration}s" --latency "$origin/page.html")
  else
    out=$(BENCH_TARGET="$origin/page.html${BENCH_QUERY:-}" "${on_load[@]}" wrk -t4 -c16 \
      -d"${duration}s" --latency \
      -s bench/proxy/proxy.lua "http://127.0.0.1:$port")
  fi
  if echo "$out" | grep -q 'Non-2xx'; then echo "wrk: error responses: $out" >&2; exit 1; fi
  local rps p50 p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(to_ms "$(echo "$out" | awk '$1 == "50%" {print $2}')")
  p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" {print $2}')")
  echo "$rps $p50 $p99"
}

# The distinct ZIPs, one per download, and the one ZIP fetched again and again.
distinct=()
for number in $(seq 0 $((runs - 1))); do distinct+=("clean-$number.zip"); done
repeated=()
for _ in $(seq 1 "$runs"); do repeated+=(clean.zip); done

# Median time to the last byte in ms over the files named. $1: proxy port or "" for
# direct; the rest: file names under the origin's root.
zip_time() {
  local port=$1 proxy_args=() times=() name
  shift
  [ -n "$port" ] && proxy_args=(-x "http://127.0.0.1:$port")
  for name in "$@"; do
    times+=("$(curl -s -o "$work/got.zip" -w '%{time_total}' "${proxy_args[@]}" "$origin/$name")")
    cmp -s "$work/got.zip" "$work/www/$name" || { echo "ZIP altered on the way" >&2; exit 1; }
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]*1000}'
}
scans_logged() { grep -c 'DoVirusScan: No virus detected' "$1" 2>/dev/null || true; }

echo "Warming up..."
wrk -t2 -c4 -d1s "$origin/page.html" >/dev/null
BENCH_TARGET="$origin/page.html" wrk -t2 -c4 -d1s -s bench/proxy/proxy.lua "http://127.0.0.1:$library_port" >/dev/null

read -r d_rps d_p50 d_p99 <<<"$(wrk_run "")"
read -r p_rps p_p50 p_p99 <<<"$(wrk_run "$plain_port")"
read -r f_rps f_p50 f_p99 <<<"$(BENCH_QUERY='?mode=pass' wrk_run "$testfilter_port")"
read -r t_rps t_p50 t_p99 <<<"$(wrk_run "$library_port")"

z_direct=$(zip_time "" "${distinct[@]}")
z_plain=$(zip_time "$plain_port" "${distinct[@]}")
# The engine alone with the filter's settings, its scan file and temporary folder on
# the same file system as the filter's (both under $work).
mkdir -p "$work/alone/scan" "$work/alone/tmp"
alone() { "$bin/bench_scan_time" "$work/db" "$work/alone/tmp" "$work/alone/scan" "$@"; }
scan_ms=$(alone "${distinct[@]/#/$work/www/}")
scan_repeated_ms=$(alone "${repeated[@]/#/$work/www/}")
before=$(scans_logged "$work/library/Torvane.log")
z_library=$(zip_time "$library_port" "${distinct[@]}")
sleep 1.5  # the log is written by the filter's debugging thread
after=$(scans_logged "$work/library/Torvane.log")
library_scanned=$((after - before))
z_library_repeated=$(zip_time "$library_port" "${repeated[@]}")

z_clamd="-"
clamd_scanned="-"
if [ -f scripts/start-test-clamd.sh ]; then
  mkdir -p "$work/clamd"
  clamav_dir=$(bash scripts/start-test-clamd.sh "$work/clamd" $$)
  configure "$work/clamdscan" clamdscan "$work/clamd/db" "$clamav_dir"
  TORVANE_REGISTRY=$work/clamdscan/registry.reg start_proxy "$work/clamdscan.log" \
    --filter Torvane.so
  clamd_port=$started_port
  before=$(scans_logged "$work/clamdscan/Torvane.log")
  z_clamd=$(zip_time "$clamd_port" "${distinct[@]}")
  sleep 1.5
  after=$(scans_logged "$work/clamdscan/Torvane.log")
  clamd_scanned=$((after - before))
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
  if (v == "-") { print "n/a"; exit }
  ok = (op == ">=") ? (v + 0 >= t + 0) : (v + 0 < t + 0); print ok ? "met" : "MISSED" }'; }

echo
echo "10 KB HTML page, 16 concurrent clients, ${duration} s each (wrk -t4 -c16)"
printf '  %-30s %12s %10s %10s\n' "" "requests/s" "p50 ms" "p99 ms"
printf '  %-30s %12s %10s %10s\n' "direct to nginx" "$d_rps" "$d_p50" "$d_p99"
printf '  %-30s %12s %10s %10s\n' "webproxy, no filter" "$p_rps" "$p_p50" "$p_p99"
printf '  %-30s %12s %10s %10s\n' "webproxy + test filter" "$f_rps" "$f_p50" "$f_p99"
printf '  %-30s %12s %10s %10s\n' "webproxy + Torvane (library)" "$t_rps" "$t_p50" "$t_p99"
r_plain=$(ratio "$t_rps" "$p_rps")
r_direct=$(ratio "$t_rps" "$d_rps")
added=$(awk -v a="$t_p99" -v b="$d_p99" 'BEGIN { printf "%.3f", a - b }')
echo "  with Torvane / without filters: $r_plain (target >= 0.8: $(verdict "$r_plain" ">=" 0.8))"
echo "  with Torvane / direct:          $r_direct (target >= 0.5: $(verdict "$r_direct" ">=" 0.5))"
echo "  p99 added by the proxy with Torvane: $added ms (target < 1 ms: $(verdict "$added" "<" 1))"
echo
echo "Clean ZIPs of 2,000,000 bytes, each fetched once, time to the last byte (median of $runs)"
echo "  direct:                         $z_direct ms"
echo "  cl_scanfile alone:              $scan_ms ms"
echo "  webproxy, no filter:            $z_plain ms"
echo "  webproxy + Torvane, library:    $z_library ms (scans logged: $library_scanned of $runs)"
echo "  webproxy + Torvane, clamdscan:  $z_clamd ms (scans logged: $clamd_scanned of $runs)"
budget=$(awk -v a="$z_direct" -v b="$scan_ms" 'BEGIN { printf "%.3f", a + b }')
r_zip=$(ratio "$z_library" "$budget")
echo "  library / (direct + cl_scanfile): $r_zip (target <= 1.2: $(verdict "$r_zip" "<" 1.2000001))"
echo "One clean ZIP fetched $runs times (the engine's cache of clean files answers)"
echo "  cl_scanfile alone, repeated:    $scan_repeated_ms ms"
echo "  webproxy + Torvane, library:    $z_library_repeated ms"
budget=$(awk -v a="$z_direct" -v b="$scan_repeated_ms" 'BEGIN { printf "%.3f", a + b }')
echo "  library / (direct + cl_scanfile): $(ratio "$z_library_repeated" "$budget")"

fi

# The other proxies, in front of the same origin.
nginx_proxy_port=$(free_port)
NGINX_PROXY_WORKERS=${workers:-auto} ORIGIN_NGINX_PREFIX="${on_servers[*]}" \
  start_nginx_proxy "$work/nginx-proxy" "$nginx_proxy_port" "$origin_port"
pids+=($nginx_proxy_pid)

haproxy_port=$(free_port)
cat > "$work/haproxy.cfg" <<CONF
global
  maxconn 8000
  ${workers:+nbthread $workers}
defaults
  mode http
  timeout connect 10s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend proxy
  bind 127.0.0.1:$haproxy_port
  default_backend origin
backend origin
  server origin 127.0.0.1:$origin_port maxconn 4000
CONF
"${on_servers[@]}" haproxy -db -f "$work/haproxy.cfg" </dev/null >"$work/haproxy.log" 2>&1 &
haproxy_pid=$!
pids+=($haproxy_pid)
for port in $nginx_proxy_port $haproxy_port; do
  for _ in $(seq 1 200); do
    curl -s -o /dev/null -x "http://127.0.0.1:$port" "$origin/page.html" && break
    sleep 0.02
  done
done

# ZIPs the filter has not scanned yet, for the downloads at once.
matrix_zips=()
for number in $(seq "$runs" $((zip_files - 1))); do matrix_zips+=("\"clean-$number.zip\""); done
before_targets=""
if [ -n "$before_root" ]; then
  before_targets=",
    {\"name\": \"webproxy, no filter (before)\", \"port\": $before_plain_port, \"pids\": [$before_plain_pid]},
    {\"name\": \"webproxy + Torvane (before)\", \"port\": $before_library_port, \"pids\": [$before_library_pid]}"
fi
load_prefix=""
[ -n "$load_cpus" ] && load_prefix="\"taskset\", \"-c\", \"$load_cpus\""
kinds_json=$(echo "${BENCH_KINDS:-0 1 2}" | tr ' ' ',')
clients_json=$(echo "${BENCH_CLIENTS:-16 256 1024}" | tr ' ' ',')
zip_json=null
if [ -z "${BENCH_MATRIX_ONLY:-}" ]; then
  zip_json="{
    \"port\": $library_port,
    \"www\": \"$work/www\",
    \"names\": [$(IFS=,; echo "${matrix_zips[*]}")],
    \"counts\": [$(IFS=,; echo "${zip_counts[*]}")],
    \"alone\": [\"$bin/bench_scan_time\", \"$work/db\", \"$work/alone/tmp\", \"$work/alone/scan\"]
  }"
fi
cat > "$work/matrix.json" <<JSON
{
  "origin": "$origin",
  "lua": "$root/bench/proxy/proxy.lua",
  "duration": $matrix_duration,
  "passes": $passes,
  "clients": [$clients_json],
  "kinds": [$kinds_json],
  "load_prefix": [$load_prefix],
  "before": $([ -n "$before_root" ] && echo true || echo false),
  "targets": [
    {"name": "nginx directly", "port": null, "pids": [$origin_pid]},
    {"name": "nginx as proxy", "port": $nginx_proxy_port, "pids": [$nginx_proxy_pid]},
    {"name": "HAProxy", "port": $haproxy_port, "pids": [$haproxy_pid]},
    {"name": "webproxy, no filter", "port": $plain_port, "pids": [$plain_pid]},
    {"name": "webproxy + Torvane", "port": $library_port, "pids": [$library_pid]}${before_targets}
  ],
  "zip": $zip_json
}
JSON
echo
python3 bench/proxy/proxy_matrix.py "$work/matrix.json"

# What webproxy of this build counted over the run: the last lines of its log.
echo
echo "What webproxy of this build counted over the run"
for which in "no filter:$plain_pid:$work/plain.log" "with Torvane:$library_pid:$work/library.log"; do
  IFS=: read -r name pid log <<<"$which"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "  $name:"
  echo "    $(sed -n 's/.*webproxy: counted //p' "$log")"
done
