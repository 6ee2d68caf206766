#!/usr/bin/env python3
"""Makes a delta update of a bundle: the new and changed files of NEW against
the installed OLD, and the manifest that rebuilds NEW from OLD.

    make-delta.py OLD NEW OUT MANIFEST [--manifest-version 1|2|3] [--patch-info-plist]

OUT (created) receives every file of NEW that OLD lacks or holds otherwise:
a changed regular file as a binary patch made by the bsdiff tool (command
'^'), with the new file's mode; Info.plist, and anything that changed its
kind, whole (command '-' for the installed entry). Entries of OLD that NEW
lacks get '-' (a directory: its whole subtree). Unchanged files get no
command and are linked from OLD when the delta is installed. The commands
follow the walk of OLD: entries by the byte order of their names, each
directory before its contents. The header names OLD's version and short
version, and for manifest versions 2 and 3 the SHA-256 of OLD's Info.plist
and OLD's supported devices.

--patch-info-plist ships a changed Info.plist as a patch too, which the
installer refuses.
"""
import argparse
import filecmp
import hashlib
import os
import plistlib
import shutil
import stat
import subprocess
import sys


def names(directory):
    return sorted(os.listdir(directory), key=os.fsencode)


def kind(path):
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISDIR(mode):
        return "dir"
    if stat.S_ISREG(mode):
        return "file"
    return "other"


def same_file(a, b):
    return (filecmp.cmp(a, b, shallow=False)
            and stat.S_IMODE(os.lstat(a).st_mode) == stat.S_IMODE(os.lstat(b).st_mode))


class Delta:
    def __init__(self, old, new, out, patch_info_plist):
        self.old, self.new, self.out = old, new, out
        self.patch_info_plist = patch_info_plist
        self.commands = []
        self.kept = set()  # relative paths of NEW that the installed tree provides

    def ship(self, rel):
        """Copies NEW's entry at rel whole into OUT."""
        source, target = os.path.join(self.new, rel), os.path.join(self.out, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if kind(source) == "link":
            os.symlink(os.readlink(source), target)
        else:
            shutil.copy2(source, target)

    def patch(self, rel):
        source, target = os.path.join(self.new, rel), os.path.join(self.out, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        subprocess.run(["bsdiff", os.path.join(self.old, rel), source, target], check=True)
        os.chmod(target, stat.S_IMODE(os.lstat(source).st_mode))

    def walk_old(self, rel):
        for name in names(os.path.join(self.old, rel)):
            path = os.path.join(rel, name) if rel else name
            old_kind = kind(os.path.join(self.old, path))
            new_kind = kind(os.path.join(self.new, path))
            if old_kind == "dir":
                if new_kind == "dir":
                    self.kept.add(path)
                    self.walk_old(path)
                else:
                    self.commands.append("-" + path)
            elif old_kind == "link":
                if new_kind == "link" and os.readlink(os.path.join(self.old, path)) == \
                        os.readlink(os.path.join(self.new, path)):
                    self.kept.add(path)
                else:
                    self.commands.append("-" + path)
            elif old_kind == "file" and new_kind == "file":
                if same_file(os.path.join(self.old, path), os.path.join(self.new, path)):
                    self.kept.add(path)
                elif path == "Info.plist" and not self.patch_info_plist:
                    self.commands.append("-" + path)
                else:
                    self.commands.append("^" + path)
                    self.patch(path)
                    self.kept.add(path)
            else:
                self.commands.append("-" + path)

    def walk_new(self, rel):
        for name in names(os.path.join(self.new, rel)):
            path = os.path.join(rel, name) if rel else name
            new_kind = kind(os.path.join(self.new, path))
            if new_kind == "dir":
                os.makedirs(os.path.join(self.out, path), exist_ok=True)
                self.walk_new(path)
            elif path not in self.kept:
                self.ship(path)


def info_plist(bundle):
    with open(os.path.join(bundle, "Info.plist"), "rb") as f:
        data = f.read()
    return data, plistlib.loads(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("out")
    parser.add_argument("manifest")
    parser.add_argument("--manifest-version", type=int, default=3, choices=(1, 2, 3))
    parser.add_argument("--patch-info-plist", action="store_true")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    delta = Delta(args.old, args.new, args.out, args.patch_info_plist)
    delta.walk_old("")
    delta.walk_new("")

    data, info = info_plist(args.old)
    version = str(info.get("ZCBundleVersion", "0"))
    short_version = str(info.get("ZCBundleShortVersionString", ""))
    header = ["vpkD", str(args.manifest_version), version + " " + short_version]
    if args.manifest_version >= 2:
        header.append(hashlib.sha256(data).hexdigest())
    if args.manifest_version >= 3:
        devices = info.get("QDSupportedDevices", info.get("SupportedDevices", []))
        header.append(" ".join(str(d) for d in devices) if isinstance(devices, list) else "")
    with open(args.manifest, "w", encoding="utf-8", newline="\n") as f:
        for line in header + delta.commands + ["xEOF"]:
            f.write(line + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
