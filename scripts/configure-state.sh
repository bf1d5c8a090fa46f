#!/usr/bin/env bash
# Makes a state folder for Torvane and writes Torvane's configuration into the
# registry file there with `reg`.
#
# Usage: configure-state.sh STATE_DIR MODE DB_DIR [CLAMAV_DIR]
#   MODE        library (in-process engine) or clamdscan (one scanner run per scan)
#   DB_DIR      the signature database folder (library mode)
#   CLAMAV_DIR  the folder of clamdscan (default /usr/bin/)
# Environment: TORVANE_BIN, the folder of reg (default build/bin of this checkout);
# MAX_SIZE_FOR_SCANNING (default 2097152) and TRICKLE_AFTER (default 0), the settings
# MaxSizeForScanning and TrickleAfter (the demos give 104857600 and 10).
#
# STATE_DIR receives: registry.reg (its values written by write-settings.sh),
# access-denied.html, uri-exceptions.txt, statistics/, scan/, tmp/; Torvane itself
# writes viruscache.txt and Torvane.log.
# Prints the line that makes other programs use the same registry file.
set -euo pipefail

state=${1:?usage: configure-state.sh STATE_DIR MODE DB_DIR [CLAMAV_DIR]}
mode=${2:?usage: configure-state.sh STATE_DIR MODE DB_DIR [CLAMAV_DIR]}
db=${3:?usage: configure-state.sh STATE_DIR MODE DB_DIR [CLAMAV_DIR]}
clamav_dir=${4:-/usr/bin/}
here=$(cd "$(dirname "$0")" && pwd)
bin=${TORVANE_BIN:-$here/../build/bin}
reg="$bin/reg"

case "$mode" in
  library | clamdscan) ;;
  *) echo "configure-state.sh: MODE must be library or clamdscan" >&2; exit 2 ;;
esac
[ -x "$reg" ] || { echo "configure-state.sh: $reg not built" >&2; exit 1; }

mkdir -p "$state"
state=$(cd "$state" && pwd)
mkdir -p "$state/statistics" "$state/scan" "$state/tmp"

template="$here/../data/access-denied.html"
if [ -f "$template" ]; then
  cp "$template" "$state/access-denied.html"
else
  cat > "$state/access-denied.html" <<'HTML'
<html><head><title>Access denied</title></head>
<body><h2>Access denied</h2>
<p>$(Url) contains $(InfectionName) and was not delivered.</p>
<p>Checked on $(HostName) ($(HostIp)).</p>
</body></html>
HTML
fi
# URLs containing one of these lines (at least 5 characters) are never scanned.
[ -f "$state/uri-exceptions.txt" ] || printf '/unscanned/\n' > "$state/uri-exceptions.txt"

export TORVANE_REGISTRY="$state/registry.reg"
TORVANE_BIN=$bin sh "$here/write-settings.sh" mode="$mode" clamav="$clamav_dir" db="$db" \
  debug=on log="$state/Torvane.log" scan="$state/scan/" temp="$state/tmp" \
  statistics="$state/statistics/" template="$state/access-denied.html" \
  exceptions="$state/uri-exceptions.txt" cache="$state/viruscache.txt" \
  max_size="${MAX_SIZE_FOR_SCANNING:-2097152}" trickle_after="${TRICKLE_AFTER:-0}" \
  maintenance_from=

echo "export TORVANE_REGISTRY=$TORVANE_REGISTRY"
