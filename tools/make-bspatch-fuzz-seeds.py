#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_bspatch: patches made by the bsdiff tool
from the fuzzer's fixed old file to a few new files, plus near misses.
Usage: make-bspatch-fuzz-seeds.py OUTDIR"""
import os
import subprocess
import sys
import tempfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
old = bytes(((i * 7 + i // 13) & 0xFF) for i in range(4096))
news = {
    "same": old,
    "tiny": b"x",
    "flipped": bytes(b ^ (1 if i % 500 == 0 else 0) for i, b in enumerate(old)),
    "inserted": old[:2000] + b"new bytes in the middle" + old[2000:],
    "shrunk": old[1000:3000],
    "grown": old + bytes(range(256)) * 2,
}
with tempfile.TemporaryDirectory() as tmp:
    oldpath = os.path.join(tmp, "old")
    with open(oldpath, "wb") as f:
        f.write(old)
    for name, data in news.items():
        newpath = os.path.join(tmp, name)
        with open(newpath, "wb") as f:
            f.write(data)
        subprocess.run(["bsdiff", oldpath, newpath, os.path.join(out, name)], check=True)
    with open(os.path.join(out, "inserted"), "rb") as f:
        patch = f.read()
    with open(os.path.join(out, "truncated"), "wb") as f:
        f.write(patch[: len(patch) // 2])
