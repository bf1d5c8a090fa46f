#!/usr/bin/env bash
# The layering check over a small tree of its own: downward includes pass; an include
# upward, one sideways, one of a folder on no layer and one from platform/ into filter/
# fail, each named with its file and line; in host/, a front door including the other
# and a shared part including a front door fail too.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {  # put FILE LINE...
  mkdir -p "$(dirname "$tree/$1")"
  local file=$1
  shift
  printf '%s\n' "$@" >"$tree/$file"
}

put filter/entry/a.cpp '#include "filter/request/b.h"' '#include "filter/core/c.h"'
put filter/request/b.h '#include "filter/worker/d.h"' '#include "platform/e.h"'
put filter/core/c.h '#include "filter/core/f.h"'
put platform/e.h '#include <cstdio>'
put host/proxy/p.cpp '#include "host/net/n.h"' '#include "host/common/c.h"' '#include "host/admin/a.h"'
put host/icap/i.cpp '#include "host/common/c.h"'
put host/net/n.h '#include "host/common/c.h"'
"$check" "$tree" >"$tree/out"

put filter/core/c.h '#include "filter/scan/x.h"'
put filter/cache/g.cpp '#include "filter/statistics/y.h"'
put filter/scan/h.cpp '#include "filter/elsewhere/z.h"'
put platform/e.h '#include "filter/core/c.h"'
put host/icap/i.cpp '#include "host/proxy/q.h"'
put host/net/n.h '#include "host/icap/j.h"'
mkdir -p "$tree/filter/unplaced" "$tree/host/elsewhere"
if "$check" "$tree" >"$tree/out"; then
  echo "check-layering passed a tree with wrong includes" >&2
  exit 1
fi
for line in \
  "filter/core/c.h:1: core/ includes filter/scan/, a layer above it" \
  "filter/cache/g.cpp:1: cache/ includes filter/statistics/ beside it" \
  "filter/scan/h.cpp:1: includes filter/elsewhere/, which stands on no layer" \
  "platform/e.h:1: platform/ includes filter/core/" \
  "filter/unplaced: folder stands on no layer" \
  "host/icap/i.cpp:1: the front door icap/ includes host/proxy/" \
  "host/net/n.h:1: the shared part net/ includes host/icap/" \
  "host/elsewhere: folder is no part of the host"; do
  if ! grep -qF "$line" "$tree/out"; then
    echo "missing: $line" >&2
    cat "$tree/out" >&2
    exit 1
  fi
done
