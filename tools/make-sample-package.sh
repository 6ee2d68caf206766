#!/usr/bin/env bash
# Makes an app package to install: Sample.app (the fixture executable, signed
# by the fixture platform certificate, which the embedded default and the
# test devices trust) with one app extension, SampleExtension.appex, of the
# point "com.corvane.fileprovider-nonui", signed by the same certificate.
#
#   make-sample-package.sh [--format zip|payload|bundle] [--size-mb N] [--name NAME]
#                          [--localized] [--wearable] [--old-sdk] OUT FIXTURES TN-SIGN IDENTIFIER VERSION
#
# --format zip (the default) writes OUT as a zip archive holding
# Payload/Sample.app; payload writes OUT as a directory holding
# Payload/Sample.app; bundle writes the bundle directory itself as OUT.
# --size-mb adds a resource file of N MiB of random bytes (it does not
# compress), for measuring large installs. --name names the app's
# directory and executable (default Sample). --localized adds resources
# whose names are not ASCII: "日本語.lproj/Localizable.strings", "Ü.png", and
# the links "Bild" -> "Ü.png" and "Sprache" -> "日本語.lproj"; its zip
# archive flags every name that is not ASCII as UTF-8. --wearable adds a
# wearable app, Dovik/Watch.app (IDENTIFIER.wearableapp, the fixture's armv7k
# stub executable, with its Glimmet extension), which a snapshot copies.
# --old-sdk gives the app an executable linked against SDK 7.0, so that it
# gets a compatibility link to its bundle in its data container.
# The extension's identifier is IDENTIFIER.extension; the app's entitlements
# hold its application identifier, "TEAM123456.IDENTIFIER".
set -euo pipefail
format=zip
size_mb=0
name=Sample
localized=0
wearable=0
executable=bin/linker-arm64
refuse() {
  echo "make-sample-package.sh: $1" >&2
  exit 64
}
while [ $# -gt 0 ]; do
  case $1 in
    --format|--size-mb|--name)
      [ $# -ge 2 ] || refuse "$1 needs a value"
      case $1 in
        --format) format=$2 ;;
        --size-mb) size_mb=$2 ;;
        --name) name=$2 ;;
      esac
      shift 2 ;;
    --localized) localized=1; shift ;;
    --wearable) wearable=1; shift ;;
    --old-sdk) executable=bin/linker-arm64-sdk7; shift ;;
    --) shift; break ;;
    -*) refuse "unknown option $1" ;;
    *) break ;;
  esac
done
case $format in
  zip|payload|bundle) ;;
  *) refuse "--format must be zip, payload or bundle, not \"$format\"" ;;
esac
# A whole number of MiB, at most 64 GiB, without a leading zero (bash would read it as octal).
[[ $size_mb =~ ^(0|[1-9][0-9]{0,4})$ ]] && [ "$size_mb" -le 65536 ] ||
  refuse "--size-mb must be a whole number of MiB from 0 to 65536, not \"$size_mb\""
# The app's directory and executable: one file name (any script), not a path.
[[ -n $name && $name != */* && $name != -* && $name != *[[:cntrl:]]* ]] && [ ${#name} -le 200 ] ||
  refuse "--name must be one file name, not \"$name\""
if [ $# -ne 5 ]; then
  sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 64
fi
out=$(realpath -m "$1")
fx=$2
sign=$3
identifier=$4
version=$5
certificate=(--cert "$fx/certs/platform-leaf.pem" --key "$fx/certs/platform-leaf.key")

work=$(mktemp -d "${TMPDIR:-/tmp}/sample-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
app=$work/Payload/$name.app
extension=$app/PlugIns/SampleExtension.appex
mkdir -p "$extension"

info() {  # path executable identifier version [extension-point [wearable-app] | wearable companion-app]
  python3 - "$@" <<'EOF'
import plistlib, sys
path, executable, identifier, version = sys.argv[1:5]
info = {"ZCBundleExecutable": executable, "ZCBundleIdentifier": identifier,
        "ZCBundleVersion": version, "ZCBundleName": executable}
if len(sys.argv) > 5 and sys.argv[5] == "wearable":
    # A wearable app (device family 4) and the app it belongs to.
    info.update({"GMGlimmetApp": True, "QDDeviceFamily": [4], "GMCompanionAppBundleIdentifier": sys.argv[6],
                 "MinimumOSVersion": "3.0"})
elif len(sys.argv) > 5:
    info["KEExtension"] = {"KEExtensionPointIdentifier": sys.argv[5], "KEExtensionPrincipalClass": "Principal"}
    if len(sys.argv) > 6:
        info["KEExtension"]["KEExtensionAttributes"] = {"GMAppBundleIdentifier": sys.argv[6]}
with open(path, "wb") as f:
    plistlib.dump(info, f)
EOF
}

info "$extension/Info.plist" SampleExtension "$identifier.extension" "$version" com.corvane.fileprovider-nonui
cp "$fx/bin/linker-arm64" "$extension/SampleExtension"
chmod 0755 "$extension/SampleExtension"
"$sign" --bundle "$extension" --identifier "$identifier.extension" "${certificate[@]}" >/dev/null

if [ "$wearable" = 1 ]; then
  watch=$app/Dovik/Watch.app
  mkdir -p "$watch/PlugIns/Watch.appex"
  info "$watch/PlugIns/Watch.appex/Info.plist" Watch "$identifier.wearableapp.wearableextension" "$version" \
    com.corvane.glimmet "$identifier.wearableapp"
  cp "$fx/bin/linker-arm64" "$watch/PlugIns/Watch.appex/Watch"
  chmod 0755 "$watch/PlugIns/Watch.appex/Watch"
  "$sign" --bundle "$watch/PlugIns/Watch.appex" --identifier "$identifier.wearableapp.wearableextension" \
    "${certificate[@]}" >/dev/null
  info "$watch/Info.plist" Watch "$identifier.wearableapp" "$version" wearable "$identifier"
  cp "$fx/bin/gm-v2" "$watch/Watch"
  chmod 0755 "$watch/Watch"
  "$sign" --bundle "$watch" --identifier "$identifier.wearableapp" "${certificate[@]}" >/dev/null
fi
info "$app/Info.plist" "$name" "$identifier" "$version"
[ -f "$fx/$executable" ] || refuse "$fx/$executable is missing: make the fixtures again (tools/make-ksv-fixtures.sh)"
cp "$fx/$executable" "$app/$name"
chmod 0755 "$app/$name"
if [ "$size_mb" -gt 0 ]; then
  head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$app/Resources.bin"
fi
if [ "$localized" = 1 ]; then
  mkdir -p "$app/日本語.lproj"
  printf '"greeting" = "こんにちは";\n' >"$app/日本語.lproj/Localizable.strings"
  printf 'not really a picture\n' >"$app/Ü.png"
  ln -s Ü.png "$app/Bild"
  ln -s 日本語.lproj "$app/Sprache"
fi
# The app's entitlements: its application identifier (team prefix and
# identifier), outside the bundle so that its seal does not cover them.
python3 - "$work/entitlements.plist" "TEAM123456.$identifier" <<'PY'
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"application-identifier": sys.argv[2]}, f)
PY
"$sign" --bundle "$app" --identifier "$identifier" "${certificate[@]}" --entitlements "$work/entitlements.plist" \
  >/dev/null
rm -f "$work/entitlements.plist"

rm -rf "$out"
mkdir -p "$(dirname "$out")"
case $format in
  zip)
    if [ "$localized" = 1 ]; then
      # zip stores such names as they are, without the UTF-8 flag that the
      # archivers apps are packed with set.
      python3 - "$work" "$out" <<'PY'
import os, stat, sys, zipfile
root, out = sys.argv[1:3]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for directory, dirs, files in os.walk(os.path.join(root, "Payload")):
        dirs.sort()
        # os.walk lists a link to a directory among the directories.
        names = sorted(files + [d for d in dirs if os.path.islink(os.path.join(directory, d))])
        for path in [directory] + [os.path.join(directory, n) for n in names]:
            st = os.lstat(path)
            relative = os.path.relpath(path, root)
            info = zipfile.ZipInfo(relative + "/" if stat.S_ISDIR(st.st_mode) else relative)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (st.st_mode << 16) | (0x10 if stat.S_ISDIR(st.st_mode) else 0)
            if stat.S_ISDIR(st.st_mode):
                z.writestr(info, b"")
            elif stat.S_ISLNK(st.st_mode):
                z.writestr(info, os.readlink(path))
            else:
                with open(path, "rb") as f:
                    z.writestr(info, f.read())
PY
    else
      (cd "$work" && zip -qry "$out" Payload)
    fi
    ;;
  payload) mv "$work" "$out" ;;
  bundle) mv "$app" "$out" ;;
esac
