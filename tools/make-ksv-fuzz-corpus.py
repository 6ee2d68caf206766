#!/usr/bin/env python3
"""Writes seed corpora from the fixture script's output.

    make-ksv-fuzz-corpus.py signature OUTDIR EXECUTABLE...
        the signature blob of each executable (thin little-endian 64-bit
        files) and its first 4 KiB
    make-ksv-fuzz-corpus.py profile OUTDIR PROFILE...
        the signed profiles and the property lists inside them, as they are
"""
import os
import struct
import sys

kind, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
if kind == "profile":
    for path in sys.argv[3:]:
        with open(path, "rb") as src, open(os.path.join(out, os.path.basename(path)), "wb") as dst:
            dst.write(src.read())
    sys.exit(0)
for path in sys.argv[3:]:
    data = open(path, "rb").read()
    name = os.path.basename(path)
    magic, = struct.unpack_from("<I", data, 0)
    if magic != 0xFEEDFACF:
        continue
    ncmds, = struct.unpack_from("<I", data, 16)
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd == 0x1D:
            off, length = struct.unpack_from("<II", data, at + 8)
            open(os.path.join(out, name + ".sig"), "wb").write(data[off:off + length])
        at += size
    open(os.path.join(out, name + ".head"), "wb").write(data[:4096])
