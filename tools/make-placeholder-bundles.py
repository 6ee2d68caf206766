#!/usr/bin/env python3
"""Placeholder bundle directories for the placeholder-entitlements tests,
their "PlaceholderEntitlements.plist" written by python3's plistlib.

  make-placeholder-bundles.py DIR

Makes in DIR: binary.app and xml.app (a dictionary, in either encoding),
array.app (a list instead of a dictionary), garbage.app (not a property
list), truncated.app (a binary file cut short), folder.app (the name is a
folder), missing.app (no such file).
"""
import os
import plistlib
plistlib.PLISTHEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n'  # no DOCTYPE line in what we write
import sys

ENTITLEMENTS = {
    "application-identifier": "TEAMID.com.example.placeholder",
    "com.corvane.security.application-groups": ["group.b", "group.a", "group.b"],
    "platform-application": False,
}

NAME = "PlaceholderEntitlements.plist"


def bundle(root, name):
    path = os.path.join(root, name)
    os.makedirs(path, exist_ok=True)
    return path


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1]
    binary = plistlib.dumps(ENTITLEMENTS, fmt=plistlib.FMT_BINARY)
    write(os.path.join(bundle(root, "binary.app"), NAME), binary)
    write(os.path.join(bundle(root, "xml.app"), NAME), plistlib.dumps(ENTITLEMENTS, fmt=plistlib.FMT_XML))
    write(os.path.join(bundle(root, "array.app"), NAME),
          plistlib.dumps(["not", "a", "dictionary"], fmt=plistlib.FMT_XML))
    write(os.path.join(bundle(root, "garbage.app"), NAME), b"this is not a property list\n")
    write(os.path.join(bundle(root, "truncated.app"), NAME), binary[: len(binary) // 2])
    os.makedirs(os.path.join(bundle(root, "folder.app"), NAME), exist_ok=True)
    bundle(root, "missing.app")


if __name__ == "__main__":
    main()
