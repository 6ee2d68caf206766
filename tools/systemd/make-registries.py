#!/usr/bin/env python3
# Writes the service layer's registries for an installation:
#   make-registries.py ROOT PROGRAM_DIR
# ROOT/System/Library/Pipora/Services/<name>.plist names each service's program
# (used where no systemd starts them), and
# ROOT/System/Library/Pipora/Entitlements/tavrin.plist gives the daemon the
# helper's entitlement. Install both root-owned and writable by root only.
import os
import plistlib
import sys

root, programs = sys.argv[1], os.path.abspath(sys.argv[2])
services = os.path.join(root, "System/Library/Pipora/Services")
entitlements = os.path.join(root, "System/Library/Pipora/Entitlements")
for d in (services, entitlements):
    os.makedirs(d, mode=0o755, exist_ok=True)
for name, program in (("com.corvane.mobile.tavrind", "tavrind"),
                      ("com.corvane.TavrinHelperService", "TavrinHelperService")):
    with open(os.path.join(services, name + ".plist"), "wb") as f:
        plistlib.dump({"Program": os.path.join(programs, program)}, f, fmt=plistlib.FMT_BINARY)
with open(os.path.join(entitlements, "tavrin.plist"), "wb") as f:
    plistlib.dump({os.path.join(programs, "tavrind"): {"com.corvane.private.TavrinHelperService.allowed": True}},
                  f, fmt=plistlib.FMT_BINARY)
