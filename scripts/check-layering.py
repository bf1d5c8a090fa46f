#!/usr/bin/env python3
"""Checks that the folders of filter/ include one another only downward, and that the
host's front doors stand apart on what they share.

Each folder of filter/ stands on one layer, from top to bottom. A file may include
headers of its own folder and of folders on a lower layer; an include that goes up or
sideways fails, unless the pair is listed in ALLOWED. platform/ and common/ lie below
every folder of filter/ and include none of them. A folder of filter/ that stands on
no layer fails too, so that a new folder is placed before it is used.

In host/, the front doors (proxy/, icap/) include nothing of each other, and what they
share (common/, net/) includes neither of them. A folder of host/ that is neither a
front door nor a shared part fails, like an unplaced folder of filter/.

Usage: check-layering.py [REPOSITORY]   (default: the repository of this script)
Prints each offending include as FILE:LINE: message and exits with 1 when there is one.
"""

import pathlib
import re
import sys

LAYERS = [
    ["entry"],
    ["request"],
    ["worker"],
    ["scan"],
    ["cache", "exceptions", "statistics", "registration", "redis", "clamd"],
    ["config", "log"],
    ["core"],
]

# (including folder, included folder) pairs allowed besides the downward ones.
ALLOWED = set()

BELOW_THE_FILTER = ["platform", "common"]

# The host's front doors, and the folders of host/ beside them.
FRONT_DOORS = ["proxy", "icap"]
HOST_SHARED = ["common", "net"]
HOST_OTHERS = ["admin"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"filter/([^/"]+)/[^"]*"')
HOST_INCLUDE = re.compile(r'^\s*#\s*include\s+"host/([^/"]+)/[^"]*"')
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}


def layer_of():
    layers = {}
    for depth, folders in enumerate(LAYERS):
        for folder in folders:
            layers[folder] = depth
    return layers


def sources(folder):
    return sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def includes(path, pattern=INCLUDE):
    with open(path, encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = pattern.match(line)
            if match:
                yield number, match.group(1)


def check_host(root):
    problems = []
    host_root = root / "host"
    if not host_root.is_dir():
        return problems
    known = FRONT_DOORS + HOST_SHARED + HOST_OTHERS
    for folder in sorted(p for p in host_root.iterdir() if p.is_dir()):
        if folder.name not in known:
            problems.append(f"{folder.relative_to(root)}: folder is no part of the host")
    for own in FRONT_DOORS + HOST_SHARED:
        for path in sources(host_root / own):
            relative = path.relative_to(root)
            for number, target in includes(path, HOST_INCLUDE):
                if target == own or target not in FRONT_DOORS:
                    continue
                kind = "front door" if own in FRONT_DOORS else "shared part"
                problems.append(f"{relative}:{number}: the {kind} {own}/ includes host/{target}/")
    return problems


def check(root):
    layers = layer_of()
    problems = []
    filter_root = root / "filter"
    for folder in sorted(p for p in filter_root.iterdir() if p.is_dir()):
        if folder.name not in layers:
            problems.append(f"{folder.relative_to(root)}: folder stands on no layer")
    for path in sources(filter_root):
        relative = path.relative_to(root)
        if len(relative.parts) < 3:
            continue  # files directly in filter/ (none but the build file)
        own = relative.parts[1]
        for number, target in includes(path):
            where = f"{relative}:{number}"
            if target not in layers:
                problems.append(f"{where}: includes filter/{target}/, which stands on no layer")
            elif own not in layers or target == own or (own, target) in ALLOWED:
                continue
            elif layers[target] < layers[own]:
                problems.append(f"{where}: {own}/ includes filter/{target}/, a layer above it")
            elif layers[target] == layers[own]:
                problems.append(f"{where}: {own}/ includes filter/{target}/ beside it")
    for below in BELOW_THE_FILTER:
        for path in sources(root / below):
            for number, target in includes(path):
                problems.append(
                    f"{path.relative_to(root)}:{number}: {below}/ includes filter/{target}/")
    return problems + check_host(root)


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    problems = check(root.resolve())
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layering: {len(problems)} include(s) against the layers of filter/ "
              "and host/")
        return 1
    print("check-layering: every include of filter/ goes downward, host/'s front doors stand "
          "apart")
    return 0


if __name__ == "__main__":
    sys.exit(main())
