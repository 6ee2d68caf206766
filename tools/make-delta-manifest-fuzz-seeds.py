#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_delta_manifest: manifests of versions 1 to
3 for the fuzzer's fixed installed app, with every command, and near misses.
Usage: make-delta-manifest-fuzz-seeds.py OUTDIR"""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
HASH = "0123456789abcdef" * 4
commands = "+Frameworks\n-old.png\n=Info.plist\t1400000000\n^App\nxEOF\n"
seeds = {
    "v1": "vpkD\n1\n1.0 1\n" + commands,
    "v2": "vpkD\n2\n1.0 1\n" + HASH + "\n" + commands,
    "v3": "vpkD\n3\n1.0 1\n" + HASH + "\niPad2,2 iPhone1,1\n" + commands,
    "v3-empty-devices": "vpkD\n3\n1.0 1\n" + HASH + "\n\nxEOF\n",
    "no-end": "vpkD\n1\n1.0 1\n-a\n",
    "zero-time": "vpkD\n1\n1.0 1\n=a\t0\nxEOF\n",
    "bad-version": "vpkD\n1\n2.0 2\nxEOF\n",
}
for name, text in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(text.encode())
