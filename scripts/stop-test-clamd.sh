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

kill -TERM "$pid" 2>/dev/null || exit 0
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || exit 0
  sleep 0.05
done
kill -KILL "$pid" 2>/dev/null || true
exit 0
