#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_macho: small hand-built Mach-O files shaped
like what the linker makes (segments, __LINKEDIT, code signature, build
version), thin and fat, 32- and 64-bit, and a few near misses.
Usage: make-macho-fuzz-seeds.py OUTDIR"""
import os
import struct
import sys

LC_SEGMENT, LC_SEGMENT_64, LC_CODE_SIGNATURE = 0x1, 0x19, 0x1D
LC_VERSION_MIN_WEARABLE, LC_BUILD_VERSION = 0x30, 0x32
ARM, ARM64 = 12, 0x0100000C


def name16(s):
    return s.encode().ljust(16, b"\0")


def seg64(name, vmsize, filesize, sections=()):
    body = name16(name) + struct.pack("<QQQQIIII", 0, vmsize, 0, filesize, 7, 7, len(sections), 0)
    secs = b"".join(name16(s) + name16(name) + bytes(48) for s in sections)
    return struct.pack("<II", LC_SEGMENT_64, 8 + len(body) + len(secs)) + body + secs


def seg32(name, vmsize, filesize, sections=()):
    body = name16(name) + struct.pack("<IIIIIIII", 0, vmsize, 0, filesize, 7, 7, len(sections), 0)
    secs = b"".join(name16(s) + name16(name) + bytes(36) for s in sections)
    return struct.pack("<II", LC_SEGMENT, 8 + len(body) + len(secs)) + body + secs


def codesig(dataoff, datasize):
    return struct.pack("<IIII", LC_CODE_SIGNATURE, 16, dataoff, datasize)


def build_version(sdk):
    return struct.pack("<IIIIII", LC_BUILD_VERSION, 24, 2, 0x000E0000, sdk, 0)


def thin(is64, cputype, subtype, commands, total, filetype=2):
    cmds = b"".join(commands)
    magic = 0xFEEDFACF if is64 else 0xFEEDFACE
    header = struct.pack("<IiiIIII", magic, cputype, subtype, filetype, len(commands), len(cmds), 0)
    if is64:
        header += bytes(4)
    data = header + cmds
    return data + bytes(max(0, total - len(data)))


def signed(is64, cputype, subtype, sections=(), sdk=0x000E0000):
    seg = seg64 if is64 else seg32
    commands = [seg("__TEXT", 0x100, 0x100), seg("__DATA", 0x40, 0x40, sections),
                seg("__LINKEDIT", 0x60, 0x60), build_version(sdk), codesig(0x300, 0x40)]
    out = bytearray(thin(is64, cputype, subtype, commands, 0x360))
    out[0x300:0x340] = b"\xfa\xde\x0c\xc0" + bytes(60)
    return bytes(out)


def fat(slices):
    header = struct.pack(">II", 0xCAFEBABE, len(slices))
    offset, entries, body = 0x400, b"", b""
    for cputype, subtype, data in slices:
        entries += struct.pack(">iiIII", cputype, subtype, offset, len(data), 10)
        body += data + bytes((-len(data)) % 0x400)
        offset += len(data) + ((-len(data)) % 0x400)
    head = header + entries
    return head + bytes(0x400 - len(head)) + body


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    arm64 = signed(True, ARM64, 0, ("__glimmet",))
    armv7k = signed(False, ARM, 12, ("__glimmet",), sdk=0x00030000)
    seeds = {
        "thin-arm64": arm64,
        "thin-armv7k": armv7k,
        "fat-two": fat([(ARM, 12, armv7k), (ARM64, 0, arm64)]),
        "fat-none": struct.pack(">II", 0xCAFEBABE, 0) + bytes(8),
        "fat-mismatch": fat([(ARM, 9, armv7k)]),
        "thin-swapped": b"".join(arm64[i:i + 4][::-1] for i in range(0, 32, 4)) + arm64[32:],
        "thin-unsigned": thin(True, ARM64, 0, [seg64("__TEXT", 0x100, 0x100), seg64("__LINKEDIT", 0, 0)], 0x200),
        "thin-version-min": thin(False, ARM, 12, [struct.pack("<IIII", LC_VERSION_MIN_WEARABLE, 16, 0x30000, 0x30000)], 0x80),
        "header-only": thin(True, ARM64, 0, [], 33),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
