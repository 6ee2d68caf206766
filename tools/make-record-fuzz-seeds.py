#!/usr/bin/env python3
"""Writes the seed corpus of the wearable-record fuzz target: one shape byte
(where the Info.plist goes, and whether the unfiltered listing comes first),
then an Info.plist made by plistlib, for each place the target puts it; and
the extension target's Info.plists under shapes of this target."""
import os
import plistlib

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, "..", "fuzz", "corpus")
folder = os.path.join(corpus, "wearable_record")
os.makedirs(folder, exist_ok=True)

GLIMMET, INTENTS_I, INTENTS_J, WEARABLE = 0, 1, 2, 3
UNFILTERED_FIRST = 4


def appex(identifier, point, attributes=None, **extra):
    info = {"ZCBundleIdentifier": identifier, "ZCBundleExecutable": "exe", "ZCBundleVersion": "1",
            "ZCBundleName": "E",
            "KEExtension": {"KEExtensionPointIdentifier": point, "KEExtensionPrincipalClass": "P",
                            "KEExtensionAttributes": attributes or {}}}
    info.update(extra)
    return info


glimmet = "com.corvane.glimmet"
intents = "com.corvane.intents-service"
seeds = {
    "glimmet-complication": (GLIMMET, appex("com.x.a.w.g", glimmet, {"GMAppBundleIdentifier": "com.x.a.w"},
                                            HRTComplicationPrincipalClass="C",
                                            HRTComplicationSupportedFamilies=["modular", "large"])),
    "glimmet-class-only": (GLIMMET, appex("com.x.a.w.g", glimmet, HRTComplicationPrincipalClass="C")),
    "glimmet-families-not-strings": (GLIMMET, appex("com.x.a.w.g", glimmet, HRTComplicationPrincipalClass="C",
                                                    HRTComplicationSupportedFamilies=[1, "a"])),
    "glimmet-class-number": (GLIMMET | UNFILTERED_FIRST,
                             appex("com.x.a.w.g", glimmet, HRTComplicationPrincipalClass=7,
                                   HRTComplicationSupportedFamilies=["a"])),
    "intents-merge": (INTENTS_I, appex("com.x.a.w.g.i", intents,
                                       {"IntentsSupported": ["b", "d", "b"], "IntentsRestrictedWhileLocked": ["d"]})),
    "intents-later-os": (INTENTS_I | UNFILTERED_FIRST,
                         appex("com.x.a.w.g.i", intents, {"IntentsSupported": ["z"]}, MinimumOSVersion="99.0")),
    "intents-needs-nfc": (INTENTS_J | UNFILTERED_FIRST,
                          appex("com.x.a.w.g.j", intents, {"IntentsSupported": ["y"]},
                                QDRequiredDeviceCapabilities=["nfc"])),
    "intents-not-strings": (INTENTS_J, appex("com.x.a.w.g.j", intents, {"IntentsSupported": ["a", 3]})),
    "intents-restricted-unlisted": (INTENTS_J, appex("com.x.a.w.g.j", intents,
                                                     {"IntentsSupported": ["a"],
                                                      "IntentsRestrictedWhileLocked": ["q"]})),
    "intents-no-attributes": (INTENTS_I, {"ZCBundleIdentifier": "com.x.a.w.g.i", "ZCBundleExecutable": "exe",
                                          "ZCBundleVersion": "1", "ZCBundleName": "E",
                                          "KEExtension": {"KEExtensionPointIdentifier": intents,
                                                          "KEExtensionPrincipalClass": "P"}}),
    "intents-as-plain": (INTENTS_I, appex("com.x.a.w.g.i", "com.test.plain")),
    "wearable-plain": (WEARABLE, {"ZCBundleIdentifier": "com.x.a.w", "ZCBundleExecutable": "exe",
                                  "GMGlimmetApp": True, "QDDeviceFamily": [4]}),
    "wearable-unmarked": (WEARABLE | UNFILTERED_FIRST, {"ZCBundleIdentifier": "com.x.a.w",
                                                       "ZCBundleExecutable": "exe", "QDDeviceFamily": [4]}),
    "wearable-phone-family": (WEARABLE, {"ZCBundleIdentifier": "com.x.a.w", "ZCBundleExecutable": "exe",
                                         "GMGlimmetApp": True, "QDDeviceFamily": [1]}),
}
for name, (shape, info) in seeds.items():
    for fmt, suffix in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "binary")):
        body = plistlib.dumps(info, fmt=fmt)
        # The document type line is optional and names a foreign site.
        body = b"".join(line for line in body.splitlines(keepends=True) if not line.startswith(b"<!DOCTYPE"))
        with open(os.path.join(folder, f"{name}-{suffix}"), "wb") as f:
            f.write(bytes([shape]) + body)

# The extension target's seeds carry Info.plists of app extensions too.
extension_seeds = os.path.join(corpus, "extension_info")
for name in sorted(os.listdir(extension_seeds)):
    with open(os.path.join(extension_seeds, name), "rb") as f:
        data = f.read()
    if len(data) > 1:
        with open(os.path.join(folder, "extension-" + name), "wb") as f:
            f.write(bytes([data[0] & 7]) + data[1:])
print(f"seeds in {folder}")
