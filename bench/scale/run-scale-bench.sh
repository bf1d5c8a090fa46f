#!/usr/bin/env bash
# Scale-out figures, in one run (after a build):
#  - scans through webproxy + Torvane in clamdscan mode, in ClamdAddress mode (clamd asked
#    by the filter over its local socket, the scan file's descriptor passed) and in library
#    mode: distinct clean 2,000,000-byte ZIPs and distinct clean 10,000-byte executables,
#    one at a time (median time to the last byte) and 8 at once (median of the times until
#    all 8 have arrived), beside webproxy without filters on the same files. Each mode has
#    an engine of its own (two clamd with the test signatures, the library's engine), and
#    each file reaches each engine once: an engine answers a file it found clean before
#    from its cache;
#  - what a Redis lookup adds to a request the local virus cache does not know (a 10 KB
#    page, no scan), wrk with 1 and with 8 connections, webproxy + Torvane with and
#    without VirusCacheRedis (redis-server on loopback TCP); and with Redis stopped and
#    paused (SIGSTOP), the slowest request beside the lookup time-out.
# Usage: bench/scale/run-scale-bench.sh [ZIPS [SMALL_FILES [SECONDS]]]
#        (BENCH_NO_BUILD=1 runs what build/bin holds)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bin=$root/build/bin
zips=${1:-11}
smalls=${2:-41}
seconds=${3:-5}
together=8
rounds=3
lookup_timeout_ms=5

if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build build -j8 --target webproxy Torvane reg >/dev/null
fi
command -v redis-server >/dev/null || { echo "redis-server is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/torvane-scale-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for folder in "$work"/clamd-*; do
    [ -f "$folder/clamd.pid" ] && bash scripts/stop-test-clamd.sh "$folder"
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The files: each mode fetches each once, one at a time first, then in groups of 8.
zip_count=$((zips + together * rounds))
small_count=$((smalls + together * rounds))
python3 bench/proxy/make_bench_files.py "$work/www" "$zip_count" >/dev/null
python3 bench/scale/make_small_files.py "$work/www" "$small_count"
bash scripts/make-test-signatures.sh "$work/db" >/dev/null
origin_port=$(free_port)
source bench/proxy/origin_nginx.sh
start_origin_nginx "$work/nginx" "$work/www" "$origin_port" 4
pids+=($origin_nginx_pid)
origin="http://127.0.0.1:$origin_port"

source bench/proxy/start_webproxy.sh
# Torvane's state for one mode, Debug off; extra NAME=VALUE pairs are REG_SZ values.
configure() {
  local state=$1 mode=$2 db=$3 clamav=$4
  shift 4
  bash scripts/configure-state.sh "$state" "$mode" "$db" "$clamav" >/dev/null
  local reg="$bin/reg" key='HKLM\SOFTWARE\Brindlecote\Torvane'
  TORVANE_REGISTRY=$state/registry.reg "$reg" add "$key" /v Debug /t REG_SZ /d off /f >/dev/null
  local pair
  for pair in "$@"; do
    TORVANE_REGISTRY=$state/registry.reg "$reg" add "$key" /v "${pair%%=*}" /t REG_SZ \
      /d "${pair#*=}" /f >/dev/null
  done
}
torvane_proxy() {  # $1: state folder; sets started_port, started_pid
  TORVANE_REGISTRY=$1/registry.reg start_proxy "$1/webproxy.log" --filter Torvane.so
}
wait_for_line() {  # $1: file, $2: text
  for _ in $(seq 1 1000); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  echo "no line '$2' in $1" >&2
  exit 1
}

mkdir -p "$work/clamd-scanner" "$work/clamd-address"
clamav_dir=$(bash scripts/start-test-clamd.sh "$work/clamd-scanner" $$)
bash scripts/start-test-clamd.sh "$work/clamd-address" $$ >/dev/null
configure "$work/clamdscan" clamdscan "$work/clamd-scanner/db" "$clamav_dir"
configure "$work/clamd" clamdscan "$work/clamd-address/db" "$clamav_dir" \
  "ClamdAddress=unix:$work/clamd-address/clamd.sock"
configure "$work/library" library "$work/db" /usr/bin/

TORVANE_REGISTRY=$work/empty.reg start_proxy "$work/plain.log"
port_plain=$started_port
torvane_proxy "$work/clamdscan"
port_clamdscan=$started_port
torvane_proxy "$work/clamd"
port_clamd=$started_port
torvane_proxy "$work/library"
port_library=$started_port
pid_library=$started_pid
wait_for_line "$work/library/Torvane.log" 'WorkingThread: ClamAV engine loading in'

# Median of numbers, one per line.
median() { sort -g | awk '{a[NR]=$1} END {if (NR) printf "%.3f", a[int((NR+1)/2)]; else print "-"}'; }
# Median time to the last byte in ms, one file at a time. $1: port; the rest: names.
one_at_a_time() {
  local port=$1 name
  shift
  for name in "$@"; do
    curl -s -o /dev/null -w '%{time_total}\n' -x "http://127.0.0.1:$port" "$origin/$name"
  done | awk '{print $1 * 1000}' | median
}
# Median over the groups of the time until all files of a group arrived, in ms: one curl
# fetches a group's files at once, each on a connection of its own. $1: port; $2: files per
# group; the rest: names.
groups_at_once() {
  local port=$1 size=$2 i name args
  shift 2
  local names=("$@")
  for ((i = 0; i + size <= ${#names[@]}; i += size)); do
    args=()
    for name in "${names[@]:i:size}"; do args+=(-o /dev/null "$origin/$name"); done
    curl -s --no-progress-meter -Z --parallel-immediate --parallel-max "$size" -w '%{time_total}\n' \
      -x "http://127.0.0.1:$port" "${args[@]}" | sort -g | tail -n 1
  done | awk '{print $1 * 1000}' | median
}
scans_logged() { grep -c 'DoVirusScan: No virus detected' "$1/Torvane.log" 2>/dev/null || true; }

zip_names=()
for n in $(seq 0 $((zip_count - 1))); do zip_names+=("clean-$n.zip"); done
small_names=()
for n in $(seq 0 $((small_count - 1))); do small_names+=("small-$n.exe"); done

declare -A one_zip all_zip one_small all_small port_of scanned
port_of=([plain]=$port_plain [clamdscan]=$port_clamdscan [clamd]=$port_clamd [library]=$port_library)
# A warm-up download per mode (its engine's first scan), with a file the runs do not use.
python3 bench/scale/make_small_files.py "$work/www/warm" 1
for mode in plain clamdscan clamd library; do
  curl -s -o /dev/null -x "http://127.0.0.1:${port_of[$mode]}" "$origin/warm/small-0.exe"
done
sleep 1.5  # its log lines come a tick of the filter's debugging thread later
for mode in plain clamdscan clamd library; do
  port=${port_of[$mode]}
  before=$( [ "$mode" = plain ] && echo 0 || scans_logged "$work/$mode")
  one_zip[$mode]=$(one_at_a_time "$port" "${zip_names[@]:0:zips}")
  all_zip[$mode]=$(groups_at_once "$port" "$together" "${zip_names[@]:zips}")
  one_small[$mode]=$(one_at_a_time "$port" "${small_names[@]:0:smalls}")
  all_small[$mode]=$(groups_at_once "$port" "$together" "${small_names[@]:smalls}")
  if [ "$mode" = plain ]; then
    scanned[$mode]="-"
  else
    sleep 1.5  # the log is written by the filter's debugging thread
    scanned[$mode]="$(($(scans_logged "$work/$mode") - before)) of $((zip_count + small_count))"
  fi
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
verdict() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
  if (v == "-") { print "n/a"; exit }
  ok = (op == ">=") ? (v + 0 >= t + 0) : (v + 0 <= t + 0); print ok ? "met" : "MISSED" }'; }

echo
echo "Scans through webproxy + Torvane, time to the last byte in ms (median)"
printf '  %-34s %12s %12s %12s %12s %14s\n' "" "2 MB ZIP" "8 ZIPs" "10 KB file" "8 files" "scans logged"
declare -A label=([plain]="webproxy, no filter" [clamdscan]="clamdscan mode" [clamd]="ClamdAddress mode (local)" [library]="library mode")
for mode in plain clamdscan clamd library; do
  printf '  %-34s %12s %12s %12s %12s %14s\n' "${label[$mode]}" "${one_zip[$mode]}" \
    "${all_zip[$mode]}" "${one_small[$mode]}" "${all_small[$mode]}" "${scanned[$mode]}"
done
scan_clamdscan=$(minus "${one_small[clamdscan]}" "${one_small[plain]}")
scan_clamd=$(minus "${one_small[clamd]}" "${one_small[plain]}")
r_small=$(ratio "$scan_clamdscan" "$scan_clamd")
r_zip=$(ratio "${one_zip[clamd]}" "${one_zip[library]}")
r_zip8=$(ratio "${all_zip[clamd]}" "${all_zip[library]}")
echo "  per small scan (beyond webproxy without filters): clamdscan $scan_clamdscan ms, ClamdAddress $scan_clamd ms"
echo "  clamdscan / ClamdAddress per small scan: $r_small (target >= 5: $(verdict "$r_small" ">=" 5))"
echo "  ClamdAddress / library, 2 MB ZIP: $r_zip (target <= 1.1: $(verdict "$r_zip" "<=" 1.1)); 8 at once: $r_zip8"
echo "  clamdscan / ClamdAddress, 8 small files at once: $(ratio "${all_small[clamdscan]}" "${all_small[clamd]}")"

# Redis: the same library-mode state with VirusCacheRedis.
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
  --daemonize no --loglevel warning </dev/null >"$work/redis.log" 2>&1 &
redis_pid=$!
pids+=($redis_pid)
for _ in $(seq 1 200); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.02; done
configure "$work/shared" library "$work/db" /usr/bin/ "VirusCacheRedis=127.0.0.1:$redis_port"
torvane_proxy "$work/shared"
port_shared=$started_port
wait_for_line "$work/shared/Torvane.log" 'WorkingThread: ClamAV engine loading in'
TORVANE_REGISTRY=$work/shared/registry.reg "$bin/reg" add 'HKLM\SOFTWARE\Brindlecote\Torvane' \
  /v Debug /t REG_SZ /d off /f >/dev/null

# wrk's latency in ms: median, 99th and 99.9th percentiles, maximum. $1: port, $2:
# connections.
latency() {
  local out
  out=$(BENCH_TARGET="$origin/page.html" wrk -t1 -c"$2" -d"${seconds}s" \
    -s bench/scale/latency.lua "http://127.0.0.1:$1")
  if echo "$out" | grep -q 'Non-2xx\|Socket errors'; then echo "wrk: errors: $out" >&2; exit 1; fi
  echo "$out" | awk '$1 == "LATENCY" {print $2, $3, $4, $5}'
}
BENCH_TARGET="$origin/page.html" wrk -t1 -c2 -d1s -s bench/proxy/proxy.lua "http://127.0.0.1:$port_library" >/dev/null
BENCH_TARGET="$origin/page.html" wrk -t1 -c2 -d1s -s bench/proxy/proxy.lua "http://127.0.0.1:$port_shared" >/dev/null
read -r p50_local_1 p99_local_1 p999_local_1 max_local_1 <<<"$(latency "$port_library" 1)"
read -r p50_shared_1 p99_shared_1 p999_shared_1 max_shared_1 <<<"$(latency "$port_shared" 1)"
read -r p50_local_8 p99_local_8 p999_local_8 max_local_8 <<<"$(latency "$port_library" 8)"
read -r p50_shared_8 p99_shared_8 p999_shared_8 max_shared_8 <<<"$(latency "$port_shared" 8)"
lookups=$(redis-cli -p "$redis_port" info commandstats | sed -n 's/^cmdstat_hget:calls=\([0-9]*\).*/\1/p')
kill "$redis_pid"
wait "$redis_pid" 2>/dev/null || true
sleep 0.2
read -r p50_stopped p99_stopped p999_stopped max_stopped <<<"$(latency "$port_shared" 8)"
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
  --daemonize no --loglevel warning </dev/null >>"$work/redis.log" 2>&1 &
redis_pid=$!
pids+=($redis_pid)
for _ in $(seq 1 500); do
  [ "$(grep -c 'answers again' "$work/shared/Torvane.log")" -ge 1 ] && break
  sleep 0.02
done
kill -STOP "$redis_pid"
read -r p50_paused p99_paused p999_paused max_paused <<<"$(latency "$port_shared" 8)"
kill -CONT "$redis_pid"
outages=$(grep -c 'unreachable since' "$work/shared/Torvane.log" || true)

added_1=$(minus "$p50_shared_1" "$p50_local_1")
added_8=$(minus "$p50_shared_8" "$p50_local_8")
echo
echo "A 10 KB page the local virus cache does not know, webproxy + Torvane (library mode), ${seconds} s of wrk each"
printf '  %-40s %9s %9s %9s %9s\n' "" "p50 ms" "p99 ms" "p99.9 ms" "max ms"
row() { printf '  %-40s %9s %9s %9s %9s\n' "$@"; }
row "without Redis, 1 connection" "$p50_local_1" "$p99_local_1" "$p999_local_1" "$max_local_1"
row "with Redis, 1 connection" "$p50_shared_1" "$p99_shared_1" "$p999_shared_1" "$max_shared_1"
row "without Redis, 8 connections" "$p50_local_8" "$p99_local_8" "$p999_local_8" "$max_local_8"
row "with Redis, 8 connections" "$p50_shared_8" "$p99_shared_8" "$p999_shared_8" "$max_shared_8"
row "Redis stopped, 8 connections" "$p50_stopped" "$p99_stopped" "$p999_stopped" "$max_stopped"
row "Redis paused (SIGSTOP), 8 connections" "$p50_paused" "$p99_paused" "$p999_paused" "$max_paused"
echo "  Redis lookups made: $lookups; outages logged: $outages"
echo "  a lookup adds at the median: $added_1 ms with 1 connection, $added_8 ms with 8" \
  "(target <= 0.5: $(verdict "$added_1" "<=" 0.5), $(verdict "$added_8" "<=" 0.5))"
limit=$(awk -v a="$max_local_8" -v t="$lookup_timeout_ms" 'BEGIN { printf "%.3f", a + t }')
echo "  slowest request with Redis stopped: $max_stopped ms, paused: $max_paused ms; the slowest" \
  "without Redis plus the lookup time-out ($lookup_timeout_ms ms): $limit ms (target: stopped" \
  "$(verdict "$max_stopped" "<=" "$limit"), paused $(verdict "$max_paused" "<=" "$limit"))"
