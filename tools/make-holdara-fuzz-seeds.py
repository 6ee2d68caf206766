#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_holdara_records: identifiers, container
metadata and live-container records as the store writes them (binary
property lists), each behind the mode byte the target reads first."""
import os
import plistlib
plistlib.PLISTHEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n'  # no DOCTYPE line in what we write
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "fuzz", "corpus", "holdara_records")
os.makedirs(out, exist_ok=True)

def put(name, mode, payload):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([mode]) + payload)

for i, ident in enumerate(["com.example.app", "../../x", "a/b", "\u00fcnicode", "", "x" * 1025]):
    put(f"identifier-{i}", 0, ident.encode("utf-8"))
put("identifier-bad-utf8", 0, b"\xff\xfe\xc0\xaf")

meta = {"ContainerID": "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", "Identifier": "com.example.app",
        "ContentClass": 2, "Info": {"com.corvane.Holdara.SafeHarborInfo": {"k": "v"}},
        "OwnerPID": 1234, "OwnerStartTime": 98765, "ProtectionClass": 3}
put("metadata", 1, plistlib.dumps(meta, fmt=plistlib.FMT_BINARY))
put("metadata-xml", 1, plistlib.dumps(meta, fmt=plistlib.FMT_XML))
put("metadata-traversal", 1, plistlib.dumps(dict(meta, ContainerID="../../etc"), fmt=plistlib.FMT_BINARY))
put("metadata-bad-class", 1, plistlib.dumps(dict(meta, ContentClass=9), fmt=plistlib.FMT_BINARY))

pointer = {"ContainerID": meta["ContainerID"], "Directory": meta["ContainerID"], "Identifier": "com.example.app"}
put("pointer", 2, plistlib.dumps(pointer, fmt=plistlib.FMT_BINARY))
put("pointer-dotdot", 2, plistlib.dumps(dict(pointer, Directory=".."), fmt=plistlib.FMT_BINARY))
put("pointer-wrong-type", 2, plistlib.dumps(dict(pointer, Directory=5), fmt=plistlib.FMT_BINARY))
