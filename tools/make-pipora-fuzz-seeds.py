#!/usr/bin/env python3
# Writes the seed corpus of fuzz_pipora_message: frame bodies (what follows the
# 4-byte length) of calls, replies, failures and handshake messages as the
# service layer sends them, plus a few wrong shapes. Run from anywhere; writes
# fuzz/corpus/pipora_message/.
import os
import plistlib
import struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "pipora_message")
os.makedirs(out, exist_ok=True)
for old in os.listdir(out):
    os.remove(os.path.join(out, old))

posix = {"Domain": "POSIXErrorDomain", "Code": 2, "UserInfo": {"LocalizedDescription": "open: No such file"}}
installer = {"Domain": "TNInstallerErrorDomain", "Code": 25,
             "UserInfo": {"LegacyErrorString": "MissingPackagePath", "FunctionName": "-[X y:]", "SourceFileLine": 7},
             "Underlying": posix}


def header(kind, identifier):
    return kind.encode() + struct.pack(">Q", identifier)


def arguments(args):
    """args: list of (kind, value); kind N carries no value."""
    body = bytes([len(args)]) + bytes(k.encode()[0] for k, _ in args)
    values = [v for k, v in args if k != "N"]
    if values:
        body += plistlib.dumps(values, fmt=plistlib.FMT_BINARY)
    return body


def call(identifier, selector, args):
    s = selector.encode()
    return header("C", identifier) + struct.pack(">H", len(s)) + s + arguments(args)


seeds = {
    "call-install": call(1, "installURL:withOptions:completion:",
                         [("U", "file:///private/var/mobile/a%20b.zip"), ("P", {"PackageType": "Customer"})]),
    "call-oneway": call(0, "reportProgress:", [("P", {"Status": "InstallingApplication", "PercentComplete": 60})]),
    "call-nil-args": call(9, "checkCapabilities:withOptions:completion:", [("N", None), ("N", None)]),
    "reply-error": header("R", 1) + arguments([("N", None), ("E", installer)]),
    "reply-dict": header("R", 2) + arguments([("P", {"InstalledAppInfoArray": [{"ZCBundleIdentifier": "a"}]}),
                                              ("N", None)]),
    "failure": header("F", 3) + plistlib.dumps({"Domain": "GeneralErrorDomain", "Code": 4097, "UserInfo": {}},
                                               fmt=plistlib.FMT_BINARY),
    "hello": header("H", 0) + bytes(range(16)),
    "acknowledgement": header("K", 0) + bytes(range(16, 32)),
    "wrong-kind": call(1, "x:", [("Q", 1)]),
    "kinds-without-values": call(1, "x:", [("P", 1), ("U", "file:///a")])[:-30],
    "url-not-a-url": call(1, "x:", [("U", 7)]),
    "no-selector": header("C", 1) + struct.pack(">H", 0) + arguments([]),
    "short-nonce": header("H", 0) + bytes(8),
    "unknown-type": header("Z", 0) + arguments([]),
}
for name, value in seeds.items():
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(value)
