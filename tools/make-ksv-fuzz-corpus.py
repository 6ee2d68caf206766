#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_ksv_signature: the signature blob of each
given executable's first slice (thin little-endian 64-bit files, as the
fixture script makes them), plus the first 4 KiB of each executable.

    make-ksv-fuzz-corpus.py OUTDIR EXECUTABLE...
"""
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for path in sys.argv[2:]:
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
