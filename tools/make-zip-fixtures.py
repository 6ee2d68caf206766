#!/usr/bin/env python3
"""Writes the zip archives the extraction tests use into OUTDIR: benign ones
and hostile ones (names that climb out, links out, writes through links,
duplicate names, refused kinds, bombs, malformed metadata), made with
python3's zipfile, `zip -ry` and bsdtar.
Usage: make-zip-fixtures.py OUTDIR [--seeds]
With --seeds only small archives are written (the fuzz corpus)."""
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile

warnings.filterwarnings("ignore", "Duplicate name")  # duplicates are the point of some archives

out = sys.argv[1]
seeds_only = "--seeds" in sys.argv[2:]
os.makedirs(out, exist_ok=True)

MTIME = (2020, 1, 2, 3, 4, 6)


def info(name, mode, kind=stat.S_IFREG, compression=zipfile.ZIP_DEFLATED):
    zi = zipfile.ZipInfo(name, MTIME)
    zi.compress_type = compression
    zi.create_system = 3  # made on a system with file modes
    zi.external_attr = (kind | mode) << 16
    if kind == stat.S_IFDIR:
        zi.external_attr |= 0x10
    return zi


def write_zip(name, entries, compression=zipfile.ZIP_DEFLATED):
    """entries: (name, data, mode, kind) tuples; kind S_IFLNK stores data as the target."""
    path = os.path.join(out, name)
    with zipfile.ZipFile(path, "w", compression) as z:
        for entry in entries:
            mode = entry[2] if len(entry) > 2 else 0o644
            kind = entry[3] if len(entry) > 3 else stat.S_IFREG
            z.writestr(info(entry[0], mode, kind, compression), entry[1])
    return path


def metadata(attributes, resource=b""):
    """The companion metadata of one file: a double-file header with the file
    information entry (32 bytes, padding, then the attribute header and
    entries) and a resource entry."""
    fixed = 11
    entries = []
    for name, value in attributes:
        encoded = name.encode() + b"\0"
        entries.append((encoded, value, (fixed + len(encoded) + 3) & ~3))
    info_offset = 26 + 2 * 12
    attr_header = 36
    data_start = info_offset + 34 + attr_header + sum(length for _, _, length in entries)
    offsets, cursor = [], data_start
    for _, value, _ in entries:
        offsets.append(cursor)
        cursor += len(value)
    header = struct.pack(">IIIIIIIIHH", 0x41545452, 0, cursor, data_start, cursor - data_start, 0, 0, 0, 0, len(entries))
    table = b""
    for (encoded, value, length), offset in zip(entries, offsets):
        item = struct.pack(">IIHB", offset, len(value), 0, len(encoded)) + encoded
        table += item + b"\0" * (length - len(item))
    file_info = b"\0" * 32 + b"\0\0" + header + table + b"".join(v for _, v, _ in entries)
    top = struct.pack(">II16sH", 0x00051607, 0x00020000, b"\0" * 16, 2)
    top += struct.pack(">III", 9, info_offset, len(file_info))
    top += struct.pack(">III", 2, info_offset + len(file_info), len(resource))
    return top + file_info + resource


COMPANION = "__MACOSX/"


def companion(name):
    """The companion entry's name; for a directory ("d/") the form the reader
    attaches to the directory entry ("d/._")."""
    head, tail = os.path.split(name)
    return COMPANION + (head + "/" if head else "") + "._" + tail


def run(cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tree_zip(name, build, tool):
    """Builds a tree in a temporary directory with build(dir), then archives it."""
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "t")
        os.mkdir(root)
        build(root)
        path = os.path.abspath(os.path.join(out, name))
        if os.path.exists(path):
            os.remove(path)
        if tool == "zip":
            run(["zip", "-ry", "-q", path, "."], cwd=root)
        elif tool == "bsdtar-zip":
            run(["bsdtar", "--format", "zip", "-cf", path, "."], cwd=root)
        else:  # a tar archive, whatever its name says
            run(["bsdtar", "-cf", path, "."], cwd=root)


def benign_tree(root):
    app = os.path.join(root, "Payload", "Good.app")
    os.makedirs(os.path.join(app, "Frameworks", "F.framework", "Versions", "A"))
    with open(os.path.join(app, "Info.plist"), "w") as f:
        f.write("<plist/>\n")
    with open(os.path.join(app, "exe"), "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(os.path.join(app, "exe"), 0o755)
    versions = os.path.join(app, "Frameworks", "F.framework", "Versions")
    with open(os.path.join(versions, "A", "F"), "w") as f:
        f.write("framework")
    os.symlink("A", os.path.join(versions, "Current"))
    os.symlink("Versions/Current/F", os.path.join(app, "Frameworks", "F.framework", "F"))
    os.symlink("../../Info.plist", os.path.join(versions, "A", "InfoLink"))
    os.utime(os.path.join(app, "Info.plist"), (1577934246, 1577934246))


# Benign archives.
tree_zip("benign-zip.zip", benign_tree, "zip")
tree_zip("benign-bsdtar.zip", benign_tree, "bsdtar-zip")
write_zip("modes.zip", [
    ("setuid", "u", 0o4755), ("setgid", "g", 0o2755), ("world-writable", "w", 0o666),
    ("sticky-dir/", b"", 0o1777, stat.S_IFDIR), ("sticky-dir/f", "f", 0o644),
    ("no-access", "n", 0o000),
])
write_zip("attributes.zip", [
    ("file", "data", 0o644),
    (companion("file"), metadata([("com.example.note", b"v1"), ("user.kept", b"v2"), ("trusted.t", b"no"),
                                  ("security.s", b"no"), ("system.posix_acl_access", b"no"),
                                  ("tavrin.protection_class", b"1")], resource=b"resource bytes"), 0o644),
])
write_zip("daemon-attributes.zip", [
    ("Payload/", b"", 0o755, stat.S_IFDIR),
    ("Payload/A.app/", b"", 0o755, stat.S_IFDIR),
    ("Payload/A.app/Info.plist", "<plist/>", 0o644),
    (companion("Payload/A.app/"), metadata([("com.corvane.tavrind.uniqueInstallID", b"chosen-by-the-package"),
                                            ("com.corvane.tavrind.placeholder", b"\1\0\0\0"),
                                            ("com.example.kept", b"kept")]), 0o644),
    (companion("Payload/A.app/Info.plist"), metadata([("com.corvane.tavrind.uniqueInstallID", b"chosen"),
                                                      ("com.example.kept", b"kept")]), 0o644),
])

# Hostile archives: names.
write_zip("dotdot.zip", [("ok", "ok"), ("../evil", "evil")])
write_zip("dotdot-nested.zip", [("Payload/../../evil", "evil")])
write_zip("absolute.zip", [("/tn-kopra-absolute-evil", "evil")])
write_zip("long-name.zip", [("/".join(["d" * 200] * 10), "deep")])
write_zip("duplicate.zip", [("a.txt", "first"), ("a.txt", "second")])
write_zip("duplicate-spelled.zip", [("dir/x", "first"), ("./dir//x", "second")])
write_zip("duplicate-dir.zip", [("d/", b"", 0o755, stat.S_IFDIR), ("d/", b"", 0o700, stat.S_IFDIR)])
write_zip("file-as-dir.zip", [("f", "file"), ("f/g", "below a file")])

# Hostile archives: links.
tree_zip("link-out-absolute.zip", lambda root: os.symlink("/etc", os.path.join(root, "out")), "zip")


def relative_out(root):
    os.makedirs(os.path.join(root, "a"))
    os.symlink("../../outside", os.path.join(root, "a", "out"))


tree_zip("link-out-relative.zip", relative_out, "zip")
write_zip("link-chain.zip", [
    ("c/", b"", 0o755, stat.S_IFDIR),
    ("a/b/l", "../../c", 0o777, stat.S_IFLNK),  # stays inside on its own
    ("m", "a/b/l/../../y", 0o777, stat.S_IFLNK),  # climbs out through l
])
write_zip("write-through-link.zip", [
    ("d/", b"", 0o755, stat.S_IFDIR),
    ("l", "d", 0o777, stat.S_IFLNK),
    ("l/x", "written through the link"),
])
write_zip("write-onto-link.zip", [
    ("l", "target", 0o777, stat.S_IFLNK),
    ("l", "replaces the link"),
])

# Hostile archives: kinds.
write_zip("char-device.zip", [("dev", b"", 0o644, stat.S_IFCHR)])
write_zip("block-device.zip", [("blk", b"", 0o644, stat.S_IFBLK)])
write_zip("fifo.zip", [("fifo", b"", 0o644, stat.S_IFIFO)])
write_zip("socket.zip", [("sock", b"", 0o644, stat.S_IFSOCK)])


def hard_link(root):
    with open(os.path.join(root, "target"), "w") as f:
        f.write("target")
    os.link(os.path.join(root, "target"), os.path.join(root, "hard"))


tree_zip("hard-link-tar.zip", hard_link, "tar")

# Malformed archives.
benign = open(os.path.join(out, "benign-zip.zip"), "rb").read()
with open(os.path.join(out, "truncated.zip"), "wb") as f:
    f.write(benign[: len(benign) // 2])
with open(os.path.join(out, "not-a-zip.zip"), "wb") as f:
    f.write(b"This is not an archive at all.\n")
open(os.path.join(out, "empty.zip"), "wb").close()
with open(os.path.join(out, "random.zip"), "wb") as f:
    f.write(random.Random(33).randbytes(4096))
tree_zip("plain-tar.zip", benign_tree, "tar")
# Cut inside the central directory, and inside the data of an entry: the
# central directory of the second lies after the cut.
end = benign.rfind(b"PK\5\6")
central_size, central_offset = struct.unpack_from("<II", benign, end + 12)
with open(os.path.join(out, "truncated-central.zip"), "wb") as f:
    f.write(benign[: central_offset + central_size // 2])
big = open(write_zip("two-entries.zip", [("first", "first entry"), ("second", random.Random(7).randbytes(8192))],
                     zipfile.ZIP_STORED), "rb").read()
with open(os.path.join(out, "truncated-data.zip"), "wb") as f:
    f.write(big[: big.find(b"PK\3\4", 4) + 30 + len("second") + 4096])
corrupt = bytearray(open(write_zip("corrupt-data.zip", [("file", "compressible text " * 1000)]), "rb").read())
for i in range(60, 80):
    corrupt[i] ^= 0x5A  # inside the deflated data of the one entry
with open(os.path.join(out, "corrupt-data.zip"), "wb") as f:
    f.write(corrupt)
write_zip("bad-metadata.zip", [("file", "data"), (companion("file"), metadata([("n", b"v")])[:60] + b"\xff" * 8)])



def patch_zip(name, replacements):
    """Replaces byte strings in the archive written as name, each found in its
    local header and its central directory entry (names are not covered by
    any checksum)."""
    path = os.path.join(out, name)
    data = open(path, "rb").read()
    for old, new in replacements:
        assert len(old) == len(new) and data.count(old) == 2, (name, old)
        data = data.replace(old, new)
    with open(path, "wb") as f:
        f.write(data)


# Names in UTF-8: zipfile flags every name that is not ASCII as UTF-8.
write_zip("utf8-names.zip", [
    ("Payload/", b"", 0o755, stat.S_IFDIR),
    ("Payload/Å.app/", b"", 0o755, stat.S_IFDIR),
    ("Payload/Å.app/日本語.lproj/", b"", 0o755, stat.S_IFDIR),
    ("Payload/Å.app/日本語.lproj/Localizable.strings", '"k" = "v";\n'),
    ("Payload/Å.app/Ü.png", b"\x89PNG\r\n"),
    (companion("Payload/Å.app/Ü.png"), metadata([("com.example.note", "ü".encode())]), 0o644),
    ("Payload/Å.app/Bild", "Ü.png", 0o777, stat.S_IFLNK),
    ("Payload/Å.app/Sprache", "日本語.lproj/Localizable.strings", 0o777, stat.S_IFLNK),
    ("Payload/Å.app/Ärger", "Ü.png", 0o777, stat.S_IFLNK),
])
# Names in UTF-8 without the flag, as some archivers write them.
write_zip("unflagged-utf8-name.zip", [("unflagged-XX.txt", "x")])
patch_zip("unflagged-utf8-name.zip", [(b"unflagged-XX", "unflagged-Ü".encode())])
# Names and link targets that are not UTF-8: one flagged as UTF-8, one in a
# legacy code page without the flag, and a link target of a flagged entry.
write_zip("utf8-flag-invalid-name.zip", [("ok", "ok"), ("bad-Ü.txt", "bad")])
patch_zip("utf8-flag-invalid-name.zip", [("bad-Ü".encode(), b"bad-\xff\xfe")])
write_zip("unflagged-invalid-name.zip", [("ok", "ok"), ("cp437-X.txt", "legacy")])
patch_zip("unflagged-invalid-name.zip", [(b"cp437-X", b"cp437-\x81")])
write_zip("utf8-flag-invalid-target.zip", [("Verknüpfung", b"ziel-\xff\xfe", 0o777, stat.S_IFLNK)])

# Files of every size the copier hashes differently (empty, small, and large
# enough for its hashing thread, twice in a row), beside a folder and a link.
digest_random = random.Random(31)
write_zip("digests.zip", [
    ("d/", b"", 0o755, stat.S_IFDIR),
    ("d/small.txt", b"small file\n"),
    ("empty", b""),
    ("big.bin", bytes(digest_random.getrandbits(8) for _ in range(3 << 20))),
    ("d/big2.bin", bytes(digest_random.getrandbits(8) for _ in range((1 << 20) + 7))),
    ("link", b"d/small.txt", 0o777, stat.S_IFLNK),
])

# An entry whose local and central headers both declare 1,024 bytes where its
# data unpacks to 4 MiB.
write_zip("size-lie.zip", [("lie", b"\0" * (4 << 20))])


def declare_size(name, size):
    path = os.path.join(out, name)
    data = bytearray(open(path, "rb").read())
    assert data[:4] == b"PK\3\4"
    struct.pack_into("<I", data, 22, size)  # the local header's uncompressed size
    central = data.find(b"PK\1\2")
    struct.pack_into("<I", data, central + 24, size)
    with open(path, "wb") as f:
        f.write(data)


declare_size("size-lie.zip", 1024)

# Bombs (bounds are set low by the tests that use the small ones).
write_zip("many-entries.zip", [("e%02d" % i, "x") for i in range(11)])
with zipfile.ZipFile(os.path.join(out, "ratio-bomb.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.writestr(info("zeros", 0o644), b"\0" * (8 << 20))
if not seeds_only:
    with zipfile.ZipFile(os.path.join(out, "big-stored.zip"), "w", zipfile.ZIP_STORED) as z:
        z.writestr(info("random", 0o644, compression=zipfile.ZIP_STORED), os.urandom(2 << 20))
    # Past the built-in bounds: 256 MiB of zeros in well under a megabyte.
    with zipfile.ZipFile(os.path.join(out, "default-ratio-bomb.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        with z.open(info("zeros", 0o644), "w", force_zip64=True) as f:
            block = b"\0" * (1 << 20)
            for _ in range(256):
                f.write(block)
