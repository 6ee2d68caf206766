#!/usr/bin/env python3
"""Writes seed corpora from the fixture script's output.

    make-ksv-fuzz-corpus.py signature OUTDIR EXECUTABLE...
        the signature blob of each executable (thin little-endian 64-bit
        files) and its first 4 KiB
    make-ksv-fuzz-corpus.py profile OUTDIR PROFILE...
        the signed profiles and the property lists inside them, as they are
    make-ksv-fuzz-corpus.py digests OUTDIR
        a list of code-directory digests as the CMS signer signs it (DER)
"""
import os
import struct
import sys

kind, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
def der(tag, body):
    if len(body) < 0x80:
        return bytes([tag, len(body)]) + body
    length = len(body).to_bytes((len(body).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + body


if kind == "digests":
    sha1 = bytes.fromhex("2b0e03021a")
    sha256 = bytes.fromhex("608648016503040201")
    pairs = [der(0x30, der(0x06, sha1) + der(0x04, bytes(range(20)))),
             der(0x30, der(0x06, sha256) + der(0x04, bytes(range(32))))]
    open(os.path.join(out, "digest-list.der"), "wb").write(der(0x30, b"".join(pairs)))
    sys.exit(0)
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
