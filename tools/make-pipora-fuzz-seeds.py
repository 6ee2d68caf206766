#!/usr/bin/env python3
# Writes the seed corpus of fuzz_pipora_message: frame bodies (binary property
# lists) of calls, replies and failures as the service layer sends them, plus a
# few wrong shapes. Run from anywhere; writes fuzz/corpus/pipora_message/.
import os
import plistlib

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "pipora_message")
os.makedirs(out, exist_ok=True)

posix = {"Domain": "POSIXErrorDomain", "Code": 2, "UserInfo": {"LocalizedDescription": "open: No such file"}}
installer = {"Domain": "TNInstallerErrorDomain", "Code": 25,
             "UserInfo": {"LegacyErrorString": "MissingPackagePath", "FunctionName": "-[X y:]", "SourceFileLine": 7},
             "Underlying": posix}

seeds = {
    "call-install": {"T": "C", "I": 1, "S": "installURL:withOptions:completion:",
                     "A": [{"U": "file:///private/var/mobile/a%20b.zip"}, {"P": {"PackageType": "Customer"}}]},
    "call-oneway": {"T": "C", "I": 0, "S": "reportProgress:",
                    "A": [{"P": {"Status": "InstallingApplication", "PercentComplete": 60}}]},
    "call-nil-args": {"T": "C", "I": 9, "S": "checkCapabilities:withOptions:completion:", "A": [{}, {}]},
    "reply-error": {"T": "R", "I": 1, "A": [{}, {"E": installer}]},
    "reply-dict": {"T": "R", "I": 2, "A": [{"P": {"InstalledAppInfoArray": [{"ZCBundleIdentifier": "a"}]}}, {}]},
    "failure": {"T": "F", "I": 3, "E": {"Domain": "GeneralErrorDomain", "Code": 4097, "UserInfo": {}}},
    "wrong-tag": {"T": "C", "I": 1, "S": "x:", "A": [{"Q": 1}]},
    "two-tags": {"T": "C", "I": 1, "S": "x:", "A": [{"P": 1, "U": "file:///a"}]},
    "no-selector": {"T": "C", "I": 1, "A": []},
    "not-a-message": ["T", "C"],
}
for name, value in seeds.items():
    with open(os.path.join(out, name + ".bplist"), "wb") as f:
        f.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
