#!/usr/bin/env python3
"""Makes the benchmark's files in DIR: page.html (10 KB of HTML), clean.zip, a clean
ZIP of exactly 2,000,000 bytes (its random member stored, a comment pads it), and
clean-0.zip .. clean-(N-1).zip, N more of the same size with members of their own.
Usage: make_bench_files.py DIR [N]"""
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



def clean_zip(path, seed):
    rng = random.Random(seed)
    member = rng.randbytes(1999000)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("data.bin", member)
    size = os.path.getsize(path)
    with zipfile.ZipFile(path, "a") as z:
        z.comment = b"x" * (2000000 - size)
    assert os.path.getsize(path) == 2000000, os.path.getsize(path)


clean_zip(os.path.join(out, "clean.zip"), 2000000)
for number in range(int(sys.argv[2]) if len(sys.argv) > 2 else 0):
    clean_zip(os.path.join(out, "clean-%d.zip" % number), 3000000 + number)
