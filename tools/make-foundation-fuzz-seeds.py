#!/usr/bin/env python3
"""Writes the seed corpora of the URL and error-value fuzz targets
(fuzz/corpus/url and fuzz/corpus/error_plist) with plistlib."""
import os
import plistlib
plistlib.PLISTHEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n'  # no DOCTYPE line in what we write
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")


def write(folder, name, data):
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    with open(os.path.join(root, folder, name), "wb") as f:
        f.write(data)


urls = {
    "plain": b"file:///private/var/mobile/Media/App.ipa",
    "directory": b"file:///private/var/tavrind/staging/",
    "escaped": b"file:///a%20b/caf%C3%A9/c%25d",
    "cut-escape": b"file:///a%2",
    "nul": b"file:///a%00/../etc",
    "root": b"file:///",
    "host": b"file://host/a",
}
for name, text in urls.items():
    write("url", name, text)

posix = {"Domain": "POSIXErrorDomain", "Code": 2,
         "UserInfo": {"LocalizedDescription": "No such file or directory"}}
installer = {"Domain": "TNInstallerErrorDomain", "Code": 25,
             "UserInfo": {"LegacyErrorString": "APIInternalError", "FunctionName": "f",
                          "SourceFileLine": 42, "LocalizedDescription": "Bad option"},
             "Underlying": posix}
chain = posix
for i in range(40):
    chain = {"Domain": "D", "Code": i, "Underlying": chain}
seeds = {
    "posix": posix,
    "installer": installer,
    "deep-chain": chain,
    "wrong-types": {"Domain": 5, "Code": "1", "UserInfo": [], "Underlying": 7},
}
for name, value in seeds.items():
    write("error_plist", name + ".bplist", plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
    write("error_plist", name + ".xml", plistlib.dumps(value, fmt=plistlib.FMT_XML))
sys.exit(0)
