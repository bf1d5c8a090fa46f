#!/bin/sh
# Writes Torvane's configuration into the registry file $TORVANE_REGISTRY with reg:
# every setting the demo and the package give a value of their own. The package
# installs this script as /usr/lib/torvane/write-settings, beside reg.
#
# Usage: write-settings.sh OPTION=VALUE...   (every option below is required)
#   mode=library|clamdscan  scan in-process with libclamav, or run clamdscan per scan
#   clamav=DIR              the folder of clamdscan
#   db=DIR                  the signature database folder (library mode)
#   debug=on|off            log every step
#   log=FILE                the debug log
#   scan=DIR temp=DIR statistics=DIR
#                           the scan files, the engine's temporary files, the
#                           monthly statistics
#   template=FILE exceptions=FILE cache=FILE
#                           the access-denied page, the URI exception list, the
#                           virus cache
#   max_size=BYTES          the largest response held and scanned
#   trickle_after=SECONDS   how long a response is held before its client gets the first
#                           bytes (0: held whole)
#   maintenance_from=TEXT   the clients allowed the maintenance URLs (empty: all)
# Environment: TORVANE_BIN, the folder of reg (default: this script's folder when reg
# lies there, else build/bin of this checkout).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
if [ -n "${TORVANE_BIN:-}" ]; then
  bin=$TORVANE_BIN
elif [ -x "$here/reg" ]; then
  bin=$here
else
  bin=$here/../build/bin
fi
reg="$bin/reg"
[ -x "$reg" ] || { echo "write-settings: $reg not built" >&2; exit 1; }
: "${TORVANE_REGISTRY:?write-settings: TORVANE_REGISTRY names no registry file}"

for pair in "$@"; do
  name=${pair%%=*}
  case "$name" in
    mode | clamav | db | debug | log | scan | temp | statistics | template | exceptions | \
      cache | max_size | trickle_after | maintenance_from) eval "opt_$name=\${pair#*=}" ;;
    *) echo "write-settings: unknown option $pair" >&2; exit 2 ;;
  esac
done
for name in mode clamav db debug log scan temp statistics template exceptions cache \
  max_size trickle_after maintenance_from; do
  eval "[ \"\${opt_$name+set}\" = set ]" || { echo "write-settings: $name=... missing" >&2; exit 2; }
done
case "$opt_mode" in
  library) use_library=on ;;
  clamdscan) use_library=off ;;
  *) echo "write-settings: mode must be library or clamdscan" >&2; exit 2 ;;
esac

key='HKLM\SOFTWARE\Brindlecote\Torvane'
set_sz() { "$reg" add "$key" /v "$1" /t REG_SZ /d "$2" /f >/dev/null; }
set_dword() { "$reg" add "$key" /v "$1" /t REG_DWORD /d "$2" /f >/dev/null; }

set_sz Debug "$opt_debug"
set_sz DebugFilename "$opt_log"
set_sz UseClamAVLibrary "$use_library"
set_sz ClamAVDirectory "$opt_clamav"
set_sz ClamAVDBDirectory "$opt_db"
set_sz ClamAVScanDirectory "$opt_scan"
set_sz ClamAVTempDirectory "$opt_temp"
set_sz StatisticDirectory "$opt_statistics"
set_sz AccessForbiddenPageTemplateFilename "$opt_template"
set_sz URIexceptionFilename "$opt_exceptions"
set_sz VirusCacheFilename "$opt_cache"
set_sz MaintenanceFromIP "$opt_maintenance_from"
set_dword MaxSizeForScanning "$opt_max_size"
set_dword TrickleAfter "$opt_trickle_after"
set_dword MaxCacheAge 14400
set_dword ReloadInterval 43200
