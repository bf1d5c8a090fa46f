#!/usr/bin/env python3
"""Makes the benchmark's files in DIR: page.html (10 KB of HTML) and clean.zip, a
clean ZIP of exactly 2,000,000 bytes (its random member stored, a comment pads it)."""
import os
import random
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "page.html"), "w") as f:
    body = "<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n"
    line = "<p>Ten kilobytes of HTML for the proxy benchmark.</p>\n"
    while len(body) + len(line) + 15 <= 10240:
        body += line
    body += "</body></html>\n"
    f.write(body + " " * (10240 - len(body)))

path = os.path.join(out, "clean.zip")
rng = random.Random(2000000)
member = bytes(rng.getrandbits(8) for _ in range(1999000))
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    z.writestr("data.bin", member)
size = os.path.getsize(path)
with zipfile.ZipFile(path, "a") as z:
    z.comment = b"x" * (2000000 - size)
assert os.path.getsize(path) == 2000000, os.path.getsize(path)
