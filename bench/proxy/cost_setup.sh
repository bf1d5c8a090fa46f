# What the callgrind cost runs (run-request-costs.sh, bench/icap/run-icap-costs.sh)
# share, sourced after cd to the checkout with root and bin set: a work folder removed at
# the end with the processes in pids, free_port, the 10 KB page served by a private
# nginx at $origin, Torvane's state in library mode in $work/library (Debug off), fetch,
# and the end of a measurement: its dump read by callgrind_costs.py.
work=$(mktemp -d /tmp/torvane-costs-XXXXXX)
chmod 755 "$work"  # Squid's own user reaches its folder through it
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

TORVANE_BIN=$bin bash scripts/configure-state.sh "$work/library" library "$work/db" >/dev/null
TORVANE_REGISTRY=$work/library/registry.reg "$bin/reg" add 'HKLM\SOFTWARE\Brindlecote\Torvane' \
  /v Debug /t REG_SZ /d off /f >/dev/null

# Requests for the page over one keep-alive connection; $1: the proxy's port, $2: how many.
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

# Waits until Torvane's engine has loaded; $1: the registry file the program runs with.
wait_for_engine() {
  [ "$1" = "$work/empty.reg" ] && return 0
  for _ in $(seq 1 3000); do
    grep -q 'WorkingThread: ClamAV engine loading in' "$work/library/Torvane.log" 2>/dev/null &&
      return 0
    sleep 0.05
  done
}

# The latest dump of callgrind's output $1, kept in BENCH_KEEP as $2, read for $3
# requests with the $4 top functions.
report_dump() {
  local dump
  dump=$(ls -t "$1".* 2>/dev/null | head -1)
  [ -n "$dump" ] || { echo "no callgrind dump" >&2; exit 1; }
  if [ -n "${BENCH_KEEP:-}" ]; then
    mkdir -p "$BENCH_KEEP"
    cp "$dump" "$BENCH_KEEP/$(echo "$2" | tr -c 'A-Za-z0-9\n' '-').callgrind"
  fi
  python3 bench/proxy/callgrind_costs.py "$dump" "$3" "$4"
}
