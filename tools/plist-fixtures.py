#!/usr/bin/env python3
"""Property-list fixtures made by python3's plistlib, for interoperability
tests, fuzz seeds and benchmarks.

  plist-fixtures.py write DIR        all-types.{xml,bplist} and friends
  plist-fixtures.py check FILE NAME  load FILE (written by us) and compare it
                                     with fixture NAME; exit 0 when equal
  plist-fixtures.py dump FILE        print FILE as plistlib reads it
  plist-fixtures.py seeds XMLDIR BINDIR   small fuzz seed files
  plist-fixtures.py bench DIR        info.{xml,bplist} and big.bplist (~10 MB)

The fixture values here are mirrored by tests/platform/PlistInteropTest.cpp.
"""
import datetime
import math
import os
import plistlib
import random
import sys

EPOCH = datetime.datetime(2001, 1, 1)


def nested(depth):
    value = ["bottom"]
    for i in range(depth):
        value = [i, value]
    return value


def fixtures():
    all_types = {
        "string": "plain",
        "empty string": "",
        "markup": "a < b & c > d \"quoted\" 'single'",
        "whitespace": "  padded\ttext\n second line  ",
        "unicode": "h\u00e9llo \u65e5\u672c\u8a9e \u0440\u0443\u0441",
        "non-BMP": "smile \U0001F600 clef \U0001D11E",
        "cl\u00e9 unicode": True,
        "true": True,
        "false": False,
        "integers": [0, 1, -1, 14, 15, 16, 255, 256, 65535, 65536, -129, 2**31, 2**32 - 1, 2**32,
                     2**62, 2**63 - 1, -2**63],
        "unsigned range": [2**63, 2**64 - 1, 2**63 + 12345],
        "reals": [0.0, 1.5, -2.25, 3.141592653589793, 1e300, -1e-300, 5e-324,
                  float("inf"), float("-inf"), float("nan")],
        "dates": [EPOCH, datetime.datetime(1970, 1, 1), datetime.datetime(2024, 2, 29, 23, 59, 58),
                  datetime.datetime(1901, 12, 13, 20, 45, 52)],
        "data": b"\x00\x01\x02\xff binary",
        "empty data": b"",
        "long data": bytes(range(256)) * 3,
        "empty array": [],
        "empty dict": {},
        "nested": {"a": {"b": {"c": [1, [2, [3, {}]]]}}, "list": [[], [[]], {"k": []}]},
        "deep": nested(40),
        "repeated": ["same", "same", "same", 7, 7, 7, 2.5, 2.5],
        "many keys": {"key%03d" % i: i for i in range(40)},
        "long string": "x" * 300,
        "long unicode": "\u00e9" * 70,
    }
    return {
        "all-types": all_types,
        "top-array": [1, "two", 3.0, True, b"5", {}],
        "top-string": "only a string",
        "top-integer": -42,
        "ordered": {"zeta": 1, "alpha": 2, "mid": 3},
    }


def same(a, b):
    """Deep equality that tells booleans from integers and NaN from nothing."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def write(directory):
    os.makedirs(directory, exist_ok=True)
    for name, value in fixtures().items():
        for ext, fmt in (("xml", plistlib.FMT_XML), ("bplist", plistlib.FMT_BINARY)):
            with open(os.path.join(directory, "%s.%s" % (name, ext)), "wb") as f:
                plistlib.dump(value, f, fmt=fmt, sort_keys=False)


def check(path, name):
    with open(path, "rb") as f:
        loaded = plistlib.load(f)
    expected = fixtures()[name]
    if same(loaded, expected):
        print("equal")
        return 0
    if isinstance(expected, dict) and isinstance(loaded, dict):
        for key in expected:
            if key not in loaded or not same(loaded[key], expected[key]):
                print("differs at %r: %r != %r" % (key, loaded.get(key), expected[key]))
        for key in loaded:
            if key not in expected:
                print("extra key %r" % key)
    else:
        print("differs: %r != %r" % (loaded, expected))
    return 1


def seeds(xml_dir, bin_dir):
    # Committed seeds carry no DOCTYPE line; the interop fixtures keep plistlib's own header.
    plistlib.PLISTHEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n'
    os.makedirs(xml_dir, exist_ok=True)
    os.makedirs(bin_dir, exist_ok=True)
    small = {
        "dict": {"ZCBundleIdentifier": "com.example.app", "n": 5, "ok": True, "d": b"\x01\x02",
                 "when": EPOCH, "r": 1.5, "u": "\u00e9\U0001F600", "big": 2**64 - 1, "neg": -3},
        "array": [[], {}, [1, [2, [3]]], "", 0.0],
        "scalar": 7,
    }
    for name, value in small.items():
        with open(os.path.join(xml_dir, name + ".xml"), "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_XML, sort_keys=False)
        with open(os.path.join(bin_dir, name + ".bplist"), "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    # Declared entities are refused; references the reader resolves are not.
    with open(os.path.join(xml_dir, "doctype.xml"), "wb") as f:
        f.write(b'<?xml version="1.0"?>\n<!DOCTYPE plist [ <!ENTITY e "x"> ]>\n'
                b'<plist version="1.0"><dict><key>k</key><string>&e;&amp;</string>'
                b'<key>e</key><array/><key>t</key><date>2001-01-01T00:00:00Z</date></dict></plist>\n')
    with open(os.path.join(xml_dir, "references.xml"), "wb") as f:
        f.write(b'<?xml version="1.0"?>\n<!DOCTYPE plist [ <!ELEMENT plist ANY> ]>\n'
                b'<plist version="1.0"><dict><key>a&amp;b</key><string>&lt;&#233;&#x1F600;&#13;'
                b'<![CDATA[&raw;]]>&gt;</string><key>n</key><integer>&#52;2</integer></dict></plist>\n')


def info_plist():
    """A realistic app Info.plist."""
    return {
        "BuildMachineOSBuild": "23A344",
        "ZCBundleDevelopmentRegion": "en",
        "ZCBundleDisplayName": "Example",
        "ZCBundleExecutable": "Example",
        "ZCBundleIcons": {"ZCBundlePrimaryIcon": {"ZCBundleIconFiles": ["AppIcon60x60", "AppIcon76x76"],
                                                  "ZCBundleIconName": "AppIcon"}},
        "ZCBundleIdentifier": "com.example.app",
        "ZCBundleInfoDictionaryVersion": "6.0",
        "ZCBundleName": "Example",
        "ZCBundlePackageType": "APPL",
        "ZCBundleShortVersionString": "2.4.1",
        "ZCBundleSupportedPlatforms": ["PhoneOS"],
        "ZCBundleURLTypes": [{"ZCBundleURLName": "com.example.app", "ZCBundleURLSchemes": ["example", "exmpl"]}],
        "ZCBundleVersion": "2410",
        "BTCompiler": "com.example.compilers.llvm.clang.1_0",
        "BTPlatformBuild": "21A325",
        "BTPlatformName": "phoneos",
        "BTPlatformVersion": "17.0",
        "BTSDKBuild": "21A325",
        "BTSDKName": "phoneos17.0",
        "LVApplicationQueriesSchemes": ["mailto", "tel", "sms", "https"],
        "LVRequiresPhoneOS": True,
        "MinimumOSVersion": "14.0",
        "KEAppTransportSecurity": {"KEAllowsArbitraryLoads": False,
                                   "KEExceptionDomains": {"example.com": {"KEIncludesSubdomains": True}}},
        "KECameraUsageDescription": "The camera scans codes.",
        "KELocationWhenInUseUsageDescription": "Your location finds nearby places.",
        "KEPhotoLibraryUsageDescription": "Photos can be attached to notes.",
        "QDApplicationSceneManifest": {"QDApplicationSupportsMultipleScenes": False,
                                       "QDSceneConfigurations": {"QDWindowSceneSessionRoleApplication": [
                                           {"QDSceneConfigurationName": "Default Configuration",
                                            "QDSceneDelegateClassName": "Example.SceneDelegate",
                                            "QDSceneStoryboardFile": "Main"}]}},
        "QDBackgroundModes": ["fetch", "remote-notification", "audio"],
        "QDDeviceFamily": [1, 2],
        "QDLaunchStoryboardName": "LaunchScreen",
        "QDRequiredDeviceCapabilities": ["arm64", "metal"],
        "QDSupportedInterfaceOrientations": ["QDInterfaceOrientationPortrait",
                                             "QDInterfaceOrientationLandscapeLeft",
                                             "QDInterfaceOrientationLandscapeRight"],
        "QDSupportedInterfaceOrientations~pad": ["QDInterfaceOrientationPortrait",
                                                 "QDInterfaceOrientationPortraitUpsideDown",
                                                 "QDInterfaceOrientationLandscapeLeft",
                                                 "QDInterfaceOrientationLandscapeRight"],
        "QDViewControllerBasedStatusBarAppearance": True,
        "ExampleBuildDate": datetime.datetime(2024, 5, 1, 12, 0, 0),
        "ExampleSignatureHash": bytes(range(20)),
    }


def big_plist(target_bytes=10 * 1024 * 1024):
    """About target_bytes of registry-like records (binary encoding)."""
    rng = random.Random(20010101)
    records = []
    size = 0
    i = 0
    while size < target_bytes:
        blob = bytes(rng.getrandbits(8) for _ in range(96))
        record = {
            "ZCBundleIdentifier": "com.example.app%06d" % i,
            "ZCBundleVersion": "%d.%d.%d" % (i % 7, i % 13, i),
            "ZCBundleDisplayName": "App n\u00b0%d \u2014 %s" % (i, "x" * (i % 17)),
            "StaticDiskUsage": rng.randrange(1, 2**40),
            "ApplicationType": ("User", "System", "Internal")[i % 3],
            "IsPlaceholder": bool(i % 5 == 0),
            "Score": rng.random(),
            "InstallDate": EPOCH + datetime.timedelta(seconds=rng.randrange(0, 7 * 10**8)),
            "Entitlements": {"application-identifier": "ABCDE12345.com.example.app%06d" % i,
                             "keychain-access-groups": ["ABCDE12345.*"], "get-task-allow": False},
            "IconHash": blob,
            "Extensions": ["com.example.app%06d.ext%d" % (i, k) for k in range(i % 4)],
        }
        records.append(record)
        size += 440 + sum(len(e) for e in record["Extensions"])
        i += 1
    return {"Records": records, "Count": len(records)}


def bench(directory):
    os.makedirs(directory, exist_ok=True)
    info = info_plist()
    with open(os.path.join(directory, "info.xml"), "wb") as f:
        plistlib.dump(info, f, fmt=plistlib.FMT_XML, sort_keys=False)
    with open(os.path.join(directory, "info.bplist"), "wb") as f:
        plistlib.dump(info, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    with open(os.path.join(directory, "big.bplist"), "wb") as f:
        plistlib.dump(big_plist(), f, fmt=plistlib.FMT_BINARY, sort_keys=False)


def main(argv):
    if len(argv) == 3 and argv[1] == "write":
        write(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 3 and argv[1] == "dump":
        with open(argv[2], "rb") as f:
            print(repr(plistlib.load(f)))
        return 0
    if len(argv) == 4 and argv[1] == "seeds":
        seeds(argv[2], argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "bench":
        bench(argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
