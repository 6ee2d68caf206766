#!/usr/bin/env bash
# Puts a few bundles on the embedded default's device, so that a registry
# fetch there returns a real map: two built-in apps and two frameworks (signed
# ad hoc, as built-in code may be), and one installed app (signed by the
# fixture platform certificate) in a live app bundle container with its
# install type, as an install leaves it. The code-signing fixtures
# (tools/make-ksv-fixtures.sh) provide the executables, the certificates and
# the trust anchor.
# With --developer-app it writes instead the app of a developer disk image,
# DevTool.app (signed ad hoc), into the image's Applications directory.
#
#   make-default-device-apps.sh ROOT FIXTURES TN-SIGN TN-HOLDARA
#   make-default-device-apps.sh --developer-app MOUNT_POINT FIXTURES TN-SIGN
set -euo pipefail
developer_app=""
if [ "${1:-}" = "--developer-app" ]; then
  developer_app=$2/Applications/DevTool.app
  shift
fi
root=$1
fx=$2
sign=$3
holdara=${4:-}

# An app, framework or extension directory: Info.plist and the fixture
# executable under the bundle's own name.
bundle() {  # dir identifier version
  local dir=$1 name
  name=$(basename "$dir")
  name=${name%.*}
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 - "$dir/Info.plist" "$name" "$2" "$3" <<'EOF'
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"ZCBundleExecutable": sys.argv[2], "ZCBundleIdentifier": sys.argv[3],
                   "ZCBundleVersion": sys.argv[4], "ZCBundleName": sys.argv[2]}, f)
EOF
  cp "$fx/bin/linker-arm64" "$dir/$name"
  chmod 0755 "$dir/$name"
}

if [ -n "$developer_app" ]; then
  bundle "$developer_app" com.corvane.devtool 1.0
  "$sign" --bundle "$developer_app" --identifier com.corvane.devtool >/dev/null
  echo "developer disk image app: $developer_app"
  exit 0
fi

# The trust anchor of the installed app's signer (used only when the folders
# are owned by root, as the signature library requires).
anchors=$root/private/var/db/ksv/TrustAnchors
mkdir -p "$anchors/Platform" "$anchors/Developer"
chmod 0755 "$root/private" "$root/private/var" "$root/private/var/db" "$root/private/var/db/ksv" \
  "$anchors" "$anchors/Platform" "$anchors/Developer"
cp "$fx/certs/platform-ca.pem" "$anchors/Platform/"

for app in Clock:com.corvane.clock:2.1 Notes:com.corvane.notes:4.0; do
  IFS=: read -r name identifier version <<<"$app"
  bundle "$root/Applications/$name.app" "$identifier" "$version"
  "$sign" --bundle "$root/Applications/$name.app" --identifier "$identifier" >/dev/null
done
bundle "$root/System/Library/Frameworks/Sampling.framework" com.corvane.Sampling 1.0
"$sign" --bundle "$root/System/Library/Frameworks/Sampling.framework" --identifier com.corvane.Sampling >/dev/null
bundle "$root/System/Library/PrivateFrameworks/SamplingCore.framework" com.corvane.SamplingCore 1.0
"$sign" --bundle "$root/System/Library/PrivateFrameworks/SamplingCore.framework" \
  --identifier com.corvane.SamplingCore >/dev/null

# The installed app, once: a later run finds it in its container.
if ! container=$("$holdara" lookup 1 com.example.sample 2>/dev/null); then
  container=$("$holdara" make-live 1 com.example.sample)
  app=$container/Sample.app
  bundle "$app" com.example.sample 1.0
  "$sign" --bundle "$app" --identifier com.example.sample --cert "$fx/certs/platform-leaf.pem" \
    --key "$fx/certs/platform-leaf.key" >/dev/null
  # Install type 1, as the bundle attribute holds it (64-bit, little-endian).
  setfattr -n user.com.corvane.tavrind.installType -v 0x0100000000000000 "$app"
fi
echo "device apps in $root: built-in Clock, Notes; frameworks Sampling, SamplingCore; installed Sample ($container)"
