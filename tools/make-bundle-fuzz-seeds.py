#!/usr/bin/env python3
"""Writes the seed corpus of the bundle fuzz target: one byte choosing the
extension (high bit: executable is a link out), then an Info.plist made by plistlib."""
import os
import plistlib

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "bundle_info")
os.makedirs(folder, exist_ok=True)

full = {
    "ZCBundleIdentifier": "com.x.app", "ZCBundleExecutable": "exe", "ZCBundleVersion": "1",
    "VPNPlugin": ["com.x.v", "com.x.w"], "QDVPNPlugin": "com.x.q", "MinimumOSVersion": "9.0",
    "QDDeviceFamily": [1, 2], "RGApplicationLaunchProhibited": "YES", "KEExtension": {"KEExtensionPointIdentifier": "x"},
    "Other": b"\x00\x01",
}
seeds = {
    "app-xml": (0, plistlib.dumps(full, fmt=plistlib.FMT_XML)),
    "app-binary": (0, plistlib.dumps(full, fmt=plistlib.FMT_BINARY)),
    "appex-link-out": (0x81, plistlib.dumps({"ZCBundleIdentifier": "com.x.e", "ZCBundleExecutable": "exe"})),
    "framework-dotdot": (2, plistlib.dumps({"ZCBundleIdentifier": "com.x.f", "ZCBundleExecutable": "../../outside/exe"},
                                           fmt=plistlib.FMT_BINARY)),
    "vpn-slash-id": (3, plistlib.dumps({"ZCBundleIdentifier": "a/b", "ZCBundleExecutable": "exe"})),
    "wrong-types": (4, plistlib.dumps({"ZCBundleIdentifier": 5, "ZCBundleExecutable": ["exe"]})),
    "not-a-dict": (5, plistlib.dumps(["com.x.a"], fmt=plistlib.FMT_BINARY)),
    "truncated": (0, plistlib.dumps(full, fmt=plistlib.FMT_BINARY)[:40]),
}
for name, (selector, body) in seeds.items():
    # Seeds hold the plist element only; the document-type line is left out.
    body = b"".join(line for line in body.splitlines(keepends=True) if not line.startswith(b"<!DOCTYPE"))
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([selector]) + body)
