#!/usr/bin/env bash
# Makes the project's small ClamAV signature database in DIR:
#   torvane-test.ndb  finds the EICAR test string anywhere (after "MZ", inside ZIPs)
#   torvane-test.hdb  finds the exact 68-byte EICAR file (also as a ZIP member)
#   main.inc/main.info, daily.inc/daily.info  database headers with versions
# Usage: make-test-signatures.sh DIR [MAIN_VERSION [DAILY_VERSION]]
# Also writes DIR/../eicar.com when asked with EICAR_OUT=path.
set -euo pipefail

dir=${1:?usage: make-test-signatures.sh DIR [MAIN_VERSION [DAILY_VERSION]]}
main_version=${2:-62}
daily_version=${3:-27000}
mkdir -p "$dir/main.inc" "$dir/daily.inc"

# The public anti-virus test string, put together here so that no stored file holds it.
eicar="X5O!P%@AP[4\\PZX54(P^)7CC)7}\$EICAR-STANDARD-"
eicar+="ANTIVIRUS-TEST-FILE!\$H+H*"

hex=$(printf '%s' "$eicar" | od -An -tx1 -v | tr -d ' \n')
md5=$(printf '%s' "$eicar" | md5sum | cut -d' ' -f1)

printf 'Torvane.Test.EICAR:0:*:%s\n' "$hex" > "$dir/torvane-test.ndb"
printf '%s:68:Torvane.Test.EICAR.File\n' "$md5" > "$dir/torvane-test.hdb"

now=$(date -u '+%d %b %Y %H-%M %z')
stime=$(date -u +%s)
printf 'ClamAV-VDB:%s:%s:2:90:0123456789abcdef0123456789abcdef:X:torvane:%s\n' \
  "$now" "$main_version" "$stime" > "$dir/main.inc/main.info"
printf 'ClamAV-VDB:%s:%s:2:90:0123456789abcdef0123456789abcdef:X:torvane:%s\n' \
  "$now" "$daily_version" "$stime" > "$dir/daily.inc/daily.info"

if [ -n "${EICAR_OUT:-}" ]; then
  printf '%s' "$eicar" > "$EICAR_OUT"
fi
