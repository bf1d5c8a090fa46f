#!/usr/bin/env bash
# Large downloads through webproxy + Torvane beside nginx directly and cl_scanfile alone
# (see large_download_bench.py for what it prints). Needs about 4 GB in /tmp.
# Usage: bench/proxy/run-large-download-bench.sh   (BENCH_NO_BUILD=1 skips the build,
# BENCH_TRICKLE_ONLY=1 runs the TrickleAfter part only)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  cmake --build build -j8 --target webproxy Torvane reg bench_scan_time >/dev/null
fi
work=$(mktemp -d /tmp/torvane-large-XXXXXX)
trap 'rm -rf "$work"' EXIT
python3 bench/proxy/large_download_bench.py "$root" "$root/build/bin" "$work"
