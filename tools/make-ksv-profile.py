#!/usr/bin/env python3
"""Writes the property list of a provisioning profile to standard output; the
fixture script wraps it in a CMS signature with openssl."""
import argparse
import datetime
import plistlib
plistlib.PLISTHEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n'  # no DOCTYPE line in what we write
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--uuid", required=True)
parser.add_argument("--kind", choices=["DeviceList", "AllDevices", "Local"], required=True)
parser.add_argument("--certificate", action="append", default=[], help="DER file of a developer certificate")
parser.add_argument("--prefix", action="append", default=[])
parser.add_argument("--entitlements-pattern", required=True, help="allowed application-identifier")
parser.add_argument("--device", action="append", default=[])
parser.add_argument("--expired", action="store_true")
parser.add_argument("--extra-entitlements", help="property list of further entitlements the profile allows")
args = parser.parse_args()

now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, tzinfo=None)
expiry = now - datetime.timedelta(days=1) if args.expired else now + datetime.timedelta(days=365)
profile = {
    "UUID": args.uuid,
    "Name": "Fixture profile " + args.uuid,
    "Kind": args.kind,
    "DeveloperCertificates": [open(path, "rb").read() for path in args.certificate],
    "IdentifierPrefix": args.prefix,
    "Entitlements": {
        "application-identifier": args.entitlements_pattern,
        "get-task-allow": True,
        "keychain-access-groups": [args.entitlements_pattern],
    },
    "CreationDate": now,
    "ExpirationDate": expiry,
}
if args.extra_entitlements:
    with open(args.extra_entitlements, "rb") as f:
        profile["Entitlements"].update(plistlib.load(f))
if args.kind == "DeviceList":
    profile["Devices"] = args.device
sys.stdout.buffer.write(plistlib.dumps(profile))
