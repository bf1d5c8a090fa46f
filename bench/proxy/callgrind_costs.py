#!/usr/bin/env python3
"""Reads a callgrind dump and prints, per request: instructions, calls to the
allocator (malloc, calloc, realloc, aligned forms), calls to free, and the
instructions spent in memset, followed by the functions of most instructions of
their own and the callers of malloc by count.

Usage: callgrind_costs.py DUMP REQUESTS [TOP]"""
import collections
import re
import sys

ALLOCATORS = re.compile(r"^(malloc|calloc|realloc|posix_memalign|aligned_alloc|memalign)$")
FREES = re.compile(r"^(free|cfree)$")
# What hands allocations on: their callers are the ones listed.
WRAPPERS = re.compile(r"^(operator new|operator new\[\])\(|^(malloc|calloc|realloc)$")
MEMSET = re.compile(r"memset")


def shorten(name, width=120):
    """The name with template arguments and parameter lists folded away."""
    if name is None:
        return "?"
    out, depth = [], 0
    for ch in name:
        if ch in "<(":
            if depth == 0:
                out.append(ch)
            depth += 1
        elif ch in ">)":
            depth = max(0, depth - 1)
            if depth == 0:
                out.append(ch)
        elif depth == 0:
            out.append(ch)
    text = "".join(out)
    return text if len(text) <= width else text[: width - 3] + "..."


def parse(path):
    names = {}  # compressed id -> name, per kind of line that names a function
    self_cost = collections.Counter()
    calls = collections.Counter()  # callee name -> calls
    callers = collections.Counter()  # (caller, callee) -> calls
    total = 0
    fn = cfn = None
    after_call = False

    def name_of(text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), text)

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit() or c in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if after_call:
                    after_call = False  # the inclusive cost of the call
                else:
                    self_cost[fn] += cost
                continue
            if line.startswith("fn="):
                fn = name_of(line[3:])
            elif line.startswith("cfn="):
                cfn = name_of(line[4:])
            elif line.startswith("calls="):
                n = int(line[6:].split()[0])
                calls[cfn] += n
                callers[(fn, cfn)] += n
                after_call = True
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = max(total, int(line.split()[1]))
    if total == 0:
        total = sum(self_cost.values())
    return total, self_cost, calls, callers


def main():
    path, requests = sys.argv[1], int(sys.argv[2])
    top = int(sys.argv[3]) if len(sys.argv) > 3 else 25
    total, self_cost, calls, callers = parse(path)
    per = lambda v: v / requests
    allocs = sum(n for name, n in calls.items() if name and ALLOCATORS.match(name))
    frees = sum(n for name, n in calls.items() if name and FREES.match(name))
    memset = sum(v for name, v in self_cost.items() if name and MEMSET.search(name))
    print("  instructions per request:   %10.0f" % per(total))
    print("  allocations per request:    %10.1f" % per(allocs))
    print("  frees per request:          %10.1f" % per(frees))
    print("  memset instructions/request:%10.0f" % per(memset))
    print("  functions by own instructions per request:")
    for name, v in self_cost.most_common(top):
        print("    %9.0f  %s" % (per(v), shorten(name)))
    print("  callers of the allocator, calls per request:")
    rows = collections.Counter()
    for (caller, callee), n in callers.items():
        if callee and WRAPPERS.match(callee) and not (caller and WRAPPERS.match(caller)):
            rows[caller] += n
    for caller, n in rows.most_common(top):
        print("    %6.2f  %s" % (per(n), shorten(caller)))


if __name__ == "__main__":
    main()
