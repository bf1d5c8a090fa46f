#!/usr/bin/env bash
# Starts a private clamd for tests and waits until it answers.
#
# Usage: start-test-clamd.sh DIR [WATCH_PID]
#
# Makes, inside DIR (which must exist):
#   db/           the project's test signature database (make-test-signatures.sh)
#   tmp/          clamd's temporary folder
#   clamd.conf    the daemon's configuration: its socket is DIR/clamd.sock
#   clamav/clamdscan  a scanner script that talks to this daemon only; use DIR/clamav/
#                 as the filter's ClamAVDirectory
#   clamd.pid, clamd.log
# and prints DIR/clamav/ on standard output once the daemon is ready.
#
# The daemon stops on stop-test-clamd.sh DIR, or by itself once WATCH_PID (default:
# the caller's process) has ended, so a test that dies leaves nothing running.
# EICAR_OUT=path also writes the EICAR test file (as make-test-signatures.sh does).
# MAX_SIZE_FOR_SCANNING=BYTES gives the daemon the limits that match the filter's
# MaxSizeForScanning (default 2097152), as the README shows for clamd.conf.
# CLAMD_TCP_PORT=N also listens on 127.0.0.1:N; CLAMD_STREAM_MAX_LENGTH=SIZE sets the
# longest stream clamd takes over INSTREAM in place of the one that matches
# MaxSizeForScanning (a smaller one, for a test of the limit).
set -euo pipefail

dir=${1:?usage: start-test-clamd.sh DIR [WATCH_PID]}
watch_pid=${2:-$PPID}
here=$(cd "$(dirname "$0")" && pwd)
dir=$(cd "$dir" && pwd)

clamd_bin=${CLAMD:-/usr/sbin/clamd}
clamdscan_bin=${CLAMDSCAN:-/usr/bin/clamdscan}
socket="$dir/clamd.sock"
# A Unix socket path holds at most 107 bytes.
if [ ${#socket} -gt 100 ]; then
  echo "start-test-clamd.sh: folder path too long for a socket: $dir" >&2
  exit 1
fi

bash "$here/make-test-signatures.sh" "$dir/db" >/dev/null
mkdir -p "$dir/tmp" "$dir/clamav"

# The limits that match MaxSizeForScanning: a file as large as the filter holds is scanned
# whole (MaxFileSize, never below 10 MiB; MaxScanSize 0 is no limit), and one that comes
# as a stream is taken whole (StreamMaxLength, clamd's default 100M at least).
max_size=${MAX_SIZE_FOR_SCANNING:-2097152}
max_file_size=$((max_size > 10485760 ? max_size : 10485760))
stream_max_length=${CLAMD_STREAM_MAX_LENGTH:-$((max_size > 104857600 ? max_size : 104857600))}

# The scan options and limits the filter's design asks of the engine.
cat > "$dir/clamd.conf" <<EOF
LocalSocket $socket
DatabaseDirectory $dir/db
TemporaryDirectory $dir/tmp
Foreground yes
LogSyslog no
LogFile $dir/clamd.log
LogTime yes
ScanArchive yes
ScanPE yes
ScanELF yes
ScanOLE2 yes
ScanMail yes
ScanHTML yes
HeuristicAlerts yes
# A scan stopped at a limit is reported ("Heuristics.Limits.Exceeded..."), not "clean".
AlertExceedsMax yes
MaxScanSize 0
MaxFileSize $max_file_size
StreamMaxLength $stream_max_length
MaxRecursion 5
MaxFiles 1000
SelfCheck 0
EOF
if [ -n "${CLAMD_TCP_PORT:-}" ]; then
  printf 'TCPSocket %s\nTCPAddr 127.0.0.1\n' "$CLAMD_TCP_PORT" >> "$dir/clamd.conf"
fi

cat > "$dir/clamav/clamdscan" <<EOF
#!/bin/sh
exec $clamdscan_bin --config-file=$dir/clamd.conf "\$@"
EOF
chmod 755 "$dir/clamav/clamdscan"

rm -f "$socket"
"$clamd_bin" --config-file="$dir/clamd.conf" </dev/null >/dev/null 2>>"$dir/clamd.log" &
clamd_pid=$!
echo "$clamd_pid" > "$dir/clamd.pid"

# Watchdog: ends the daemon when the watched process is gone. It holds none of the
# caller's descriptors, so a caller that reads this script's output is not kept waiting.
(
  trap '' HUP
  while kill -0 "$watch_pid" 2>/dev/null && kill -0 "$clamd_pid" 2>/dev/null; do
    sleep 1
  done
  kill -TERM "$clamd_pid" 2>/dev/null || true
) </dev/null >/dev/null 2>&1 &
disown -a

for _ in $(seq 1 600); do
  if "$clamdscan_bin" --config-file="$dir/clamd.conf" --ping 1 >/dev/null 2>&1; then
    printf '%s/clamav/\n' "$dir"
    exit 0
  fi
  if ! kill -0 "$clamd_pid" 2>/dev/null; then
    echo "start-test-clamd.sh: clamd ended; see $dir/clamd.log" >&2
    tail -n 20 "$dir/clamd.log" >&2 || true
    exit 1
  fi
  sleep 0.05
done
echo "start-test-clamd.sh: clamd did not answer within 30 s" >&2
kill -TERM "$clamd_pid" 2>/dev/null || true
exit 1
