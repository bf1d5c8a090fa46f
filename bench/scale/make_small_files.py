#!/usr/bin/env python3
"""Makes small-0.exe .. small-(N-1).exe in DIR: clean files of 10,000 bytes that the
filter scans (an "MZ" header), each with bytes of its own, so that no engine answers one
from its cache of files found clean.
Usage: make_small_files.py DIR N"""
import os
import random
import sys

out, count = sys.argv[1], int(sys.argv[2])
os.makedirs(out, exist_ok=True)
for number in range(count):
    rng = random.Random(5000000 + number)
    with open(os.path.join(out, "small-%d.exe" % number), "wb") as f:
        f.write(b"MZ" + rng.randbytes(9998))
