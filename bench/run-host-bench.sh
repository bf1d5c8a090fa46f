#!/usr/bin/env bash
# The host's benchmarks in one run, each program beside the same one of another build
# when BEFORE names its checkout (its build/bin and scripts): the proxy comparison of
# run-proxy-bench.sh (webproxy without filters and with Torvane beside nginx as a proxy
# and HAProxy, at 16, 256 and 1,024 clients, and the memory of 1,024 idle connections),
# then icap_bench (icapd with Torvane beside c-icap at the ICAP level and through Squid,
# REQMOD and RESPMOD or RESPMOD only, at the same loads). The servers under test and the
# load run on CPUs of their own (taskset): by default the proxies on 0-3, the origin on
# 4-7 and the load on 8-11; icapd, c-icap, Squid and their origin on 0-5.
# Usage: bench/run-host-bench.sh [SECONDS_PER_PASS]   (after building both builds)
# Environment: BEFORE=DIR, BENCH_PASSES (3), BENCH_PROXY_KINDS ("0": keep-alive clients
# only; "0 1 2" adds gzip and Connection: close), SERVER_CPUS, ORIGIN_CPUS, LOAD_CPUS,
# ICAP_CPUS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
server_cpus=${SERVER_CPUS:-0-3}
origin_cpus=${ORIGIN_CPUS:-4-7}
load_cpus=${LOAD_CPUS:-8-11}
icap_cpus=${ICAP_CPUS:-0-5}

echo "== The proxy comparison (servers on CPUs $server_cpus, origin $origin_cpus, load $load_cpus)"
BENCH_NO_BUILD=1 BENCH_MATRIX_ONLY=1 BENCH_KINDS=${BENCH_PROXY_KINDS:-0} \
  BENCH_BEFORE=${BEFORE:-} BENCH_SERVER_CPUS=$server_cpus BENCH_ORIGIN_CPUS=$origin_cpus \
  BENCH_LOAD_CPUS=$load_cpus bash bench/proxy/run-proxy-bench.sh "$seconds" "$seconds"

echo
echo "== The ICAP service (services, Squid and origin on CPUs $icap_cpus, load $load_cpus)"
ICAP_BENCH_BEFORE=${BEFORE:-} BENCH_LOAD_CPUS=$load_cpus BENCH_SQUID_SECONDS=$seconds \
  taskset -c "$icap_cpus" build/bin/icap_bench "$seconds" 20
