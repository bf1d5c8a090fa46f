#!/usr/bin/env bash
# Stops the clamd that start-test-clamd.sh started in DIR and waits for its end.
# Usage: stop-test-clamd.sh DIR
set -uo pipefail

dir=${1:?usage: stop-test-clamd.sh DIR}
pid_file="$dir/clamd.pid"
[ -f "$pid_file" ] || exit 0
pid=$(cat "$pid_file")
rm -f "$pid_file"
case "$pid" in '' | *[!0-9]*) exit 0 ;; esac

# Ended means gone or a zombie: the daemon's parent has exited, and its new parent
# may take a while to reap it.
ended() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

kill -TERM "$pid" 2>/dev/null || exit 0
for _ in $(seq 1 500); do
  ended "$pid" && exit 0
  sleep 0.01
done
kill -KILL "$pid" 2>/dev/null || true
exit 0
