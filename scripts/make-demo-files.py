#!/usr/bin/env python3
"""Makes the demo origin's files in a folder: a clean ZIP, a ZIP holding the EICAR
test file, the EICAR file after an "MZ" header, a small JPEG and an index page.

Usage: make-demo-files.py DIR EICAR_FILE
EICAR_FILE holds the 68-byte test string (made by make-test-signatures.sh)."""
import os
import random
import sys
import zipfile


def main():
    out, eicar_path = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with open(eicar_path, "rb") as f:
        eicar = f.read()

    rng = random.Random(1994)
    with zipfile.ZipFile(os.path.join(out, "clean.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("readme.txt", "A clean archive for the Torvane demo.\n" * 20)
        z.writestr("data.bin", bytes(rng.getrandbits(8) for _ in range(300000)))
    with zipfile.ZipFile(os.path.join(out, "eicar.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("eicar.com", eicar)
    with open(os.path.join(out, "eicar.exe"), "wb") as f:
        f.write(b"MZ" + b"\0" * 62 + eicar)
    # A JPEG's first bytes and filler: a type that is not scanned.
    with open(os.path.join(out, "picture.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(rng.getrandbits(8) for _ in range(20000)))
    with open(os.path.join(out, "index.html"), "w") as f:
        f.write("<html><body><h1>Torvane demo origin</h1><ul>"
                "<li><a href=clean.zip>clean.zip</a></li>"
                "<li><a href=eicar.zip>eicar.zip</a> (the EICAR test file)</li>"
                "<li><a href=eicar.exe>eicar.exe</a></li>"
                "<li><a href=picture.jpg>picture.jpg</a></li></ul></body></html>\n")


if __name__ == "__main__":
    main()
