#!/usr/bin/env python3
# Writes the service layer's registries for an installation:
#   make-registries.py ROOT PROGRAM_DIR DAEMON_USER
# ROOT/System/Library/Pipora/Services/<name>.plist names each service's program
# (used where no systemd starts them), and
# ROOT/System/Library/Pipora/Entitlements/tavrin.plist gives tavrind, run as
# DAEMON_USER (the daemon's own system user, by name or id), the helper's
# entitlement. The install rules (tools/systemd/CMakeLists.txt) run it; both
# are installed root-owned and writable by root only.
#
# An entitlement registry file is a dictionary of executable path ->
# {"Users": [user ids or names], "Entitlements": {...}}: a process holds an
# entry's entitlements only when it runs as one of the entry's users and,
# where the service may look at it, runs that very file. The daemon's clients
# (the application registry service, the data migrator) get entries of their
# own, for the users they run as, in files beside this one, e.g.
#   {"/usr/libexec/registryd": {"Users": ["registry"],
#     "Entitlements": {"com.corvane.private.tavrin.allowedSPI": ["InstallForLanvora", ...]}}}
import os
import plistlib
import sys

if len(sys.argv) != 4:
    sys.exit("usage: make-registries.py ROOT PROGRAM_DIR DAEMON_USER")
root, programs, daemon_user = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3]
daemon_user = int(daemon_user) if daemon_user.isdigit() else daemon_user
services = os.path.join(root, "System/Library/Pipora/Services")
entitlements = os.path.join(root, "System/Library/Pipora/Entitlements")
for d in (services, entitlements):
    os.makedirs(d, mode=0o755, exist_ok=True)
for name, program in (("com.corvane.mobile.tavrind", "tavrind"),
                      ("com.corvane.TavrinHelperService", "TavrinHelperService")):
    with open(os.path.join(services, name + ".plist"), "wb") as f:
        plistlib.dump({"Program": os.path.join(programs, program)}, f, fmt=plistlib.FMT_BINARY)
with open(os.path.join(entitlements, "tavrin.plist"), "wb") as f:
    plistlib.dump({os.path.join(programs, "tavrind"): {
        "Users": [daemon_user],
        "Entitlements": {"com.corvane.private.TavrinHelperService.allowed": True}}},
        f, fmt=plistlib.FMT_BINARY)
