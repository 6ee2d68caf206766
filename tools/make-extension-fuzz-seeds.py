#!/usr/bin/env python3
"""Writes the seed corpus of the app-extension fuzz target: the bundle fuzz
target's seeds (one shape byte, then an Info.plist), and Info.plists made by
plistlib for each place the target puts them: an app extension, the Glimmet
1.0 app, the Glimmet 2.0 app and the app itself."""
import os
import plistlib
import shutil

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "..", "fuzz", "corpus")
folder = os.path.join(corpus, "extension_info")
os.makedirs(folder, exist_ok=True)

# The bundle target's seeds read as shapes of this target too.
bundle_seeds = os.path.join(corpus, "bundle_info")
for name in sorted(os.listdir(bundle_seeds)):
    shutil.copyfile(os.path.join(bundle_seeds, name), os.path.join(folder, "bundle-" + name))

EXTENSION, ONE, TWO, APP = 0, 1, 2, 3
WEARABLE, NESTED, STUB, PLACEHOLDER, LINKED, OUT = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80


def appex(identifier, point, extension=None, **extra):
    ke = {"KEExtensionPointIdentifier": point, "KEExtensionPrincipalClass": "P"}
    ke.update(extension or {})
    info = {"ZCBundleIdentifier": identifier, "ZCBundleExecutable": "exe", "ZCBundleVersion": "1",
            "ZCBundleName": "E", "KEExtension": ke}
    info.update(extra)
    return info


wearable_keys = {"ZCBundleIdentifier": "com.x.a.w1", "ZCBundleExecutable": "exe", "GMGlimmetApp": True,
                 "ZCBundleName": "W", "ZCBundleVersion": "1", "MinimumOSVersion": "2.0", "QDDeviceFamily": [4],
                 "GMCompanionAppBundleIdentifier": "com.x.a", "ZCBundleLocalizations": ["en"]}
seeds = {
    "appex-valid": (EXTENSION, appex("com.x.a.e", "com.test.plain")),
    "appex-filled": (EXTENSION | OUT, appex("com.x.a.e", "com.test.filled")),
    "appex-nested": (EXTENSION | NESTED | WEARABLE, appex("com.x.a.g.e", "com.test.plain")),
    "appex-bad-prefix": (EXTENSION, appex("com.x.ab.e", "com.test.plain")),
    "appex-unknown-point": (EXTENSION, appex("com.x.a.e", "com.test.unknown")),
    "appex-array-point": (EXTENSION, appex("com.x.a.e", "com.test.array")),
    "appex-service": (EXTENSION, appex("com.x.a.e", "com.test.plain",
                                       PiporaService={"RunLoopType": "_QDApplicationMain", "ServiceType": 1},
                                       ZCBundlePackageType="APPL")),
    "appex-intents": (EXTENSION, appex("com.x.a.e", "com.corvane.intents-service",
                                       {"KEExtensionAttributes": {"IntentsSupported": ["a", "b"],
                                                                  "IntentsRestrictedWhileLocked": ["c"]}})),
    "appex-second-glimmet": (EXTENSION, appex("com.x.a.e", "com.corvane.glimmet",
                                              {"KEExtensionAttributes": {"GMAppBundleIdentifier": "com.x.a"}})),
    "appex-file-provider-stub": (EXTENSION | STUB, appex("com.x.a.e", "com.corvane.fileprovider-nonui")),
    "appex-unfit": (EXTENSION, appex("com.x.a.e", "com.test.plain", MinimumOSVersion="99",
                                     QDRequiredDeviceCapabilities=["nfc"])),
    "appex-old-malformed": (EXTENSION, appex("com.x.a.e", "com.test.plain", MinimumOSVersion="8.0",
                                             QDRequiredDeviceCapabilities="wifi")),
    "one-allowed-keys": (ONE, wearable_keys),
    "one-linked-in": (ONE | LINKED, wearable_keys),
    "one-linked-out": (ONE | LINKED | OUT, wearable_keys),
    "one-unmarked": (ONE, dict(wearable_keys, GMGlimmetApp=False)),
    "two-allowed-keys": (TWO, dict(wearable_keys, ZCBundleIdentifier="com.x.a.w", MinimumOSVersion="3.0",
                                   QDBackgroundModes=["audio"])),
    "two-too-new": (TWO, dict(wearable_keys, ZCBundleIdentifier="com.x.a.w", MinimumOSVersion="4.0")),
    "app-old-wearable": (APP, {"ZCBundleIdentifier": "com.x.a", "ZCBundleExecutable": "exe", "GMGlimmetApp": True,
                               "QDDeviceFamily": [4], "MinimumOSVersion": "2.0"}),
    "app-stub-placeholder": (APP | PLACEHOLDER, {"ZCBundleIdentifier": "com.x.a", "ZCBundleExecutable": "exe",
                                                 "RGApplicationLaunchProhibited": "YES"}),
}
for name, (shape, info) in seeds.items():
    fmt = plistlib.FMT_BINARY if len(name) % 2 else plistlib.FMT_XML
    body = plistlib.dumps(info, fmt=fmt)
    # Seeds hold the plist element only; the document-type line is left out.
    body = b"".join(line for line in body.splitlines(keepends=True) if not line.startswith(b"<!DOCTYPE"))
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes([shape]) + body)
