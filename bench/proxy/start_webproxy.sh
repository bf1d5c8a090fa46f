# The benchmarks' webproxy. Sourced; uses $bin (the build's bin folder) and appends to the
# array pids; the optional arrays on_servers (a CPU list's taskset) and loop_args (--loops N)
# and WEBPROXY_BIN (the folder of another build's webproxy) are used when set.
# start_proxy LOG OPTION...: webproxy on a free loopback port with OPTION..., its standard
# error in LOG; sets started_port and started_pid once it listens.
start_proxy() {
  local log=$1
  shift
  "${on_servers[@]}" "${WEBPROXY_BIN:-$bin}/webproxy" --listen 127.0.0.1:0 --quiet \
    --max-connections 4096 --max-connections-per-client 4096 "${loop_args[@]}" "$@" </dev/null \
    >/dev/null 2>"$log" &
  started_pid=$!
  pids+=($started_pid)
  for _ in $(seq 1 500); do
    if grep -q 'listening on' "$log" 2>/dev/null; then
      started_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
      return
    fi
    sleep 0.02
  done
  echo "webproxy did not start: $(cat "$log")" >&2
  exit 1
}
