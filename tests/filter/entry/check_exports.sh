#!/usr/bin/env bash
# Fails unless the module's dynamic symbol table defines exactly the filter's
# entry points (and the self-registration pair and Torvane's optional exports where
# present).
set -euo pipefail
module=$1
defined=$(nm -D --defined-only "$module" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
allowed="DllRegisterServer DllUnregisterServer GetFilterVersion HttpFilterProc TerminateFilter
TorvaneCheckConfiguration TorvaneGetStatistics TorvaneReloadConfiguration"
for required in GetFilterVersion HttpFilterProc TerminateFilter; do
  grep -qx "$required" <<<"$defined" || { echo "missing export: $required"; exit 1; }
done
unexpected=$(grep -vxF -f <(tr ' ' '\n' <<<"$allowed") <<<"$defined" | grep -v '^_init$\|^_fini$' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exports:"; echo "$unexpected"; exit 1
fi
echo "exports ok: $(tr '\n' ' ' <<<"$defined")"
