#!/usr/bin/env bash
# Makes the code-signature fixtures in OUT: test certificate authorities and
# leaves (openssl), executables built by clang and signed by the linker,
# bundles signed by tn-sign, and provisioning profiles (tools/make-ksv-profile.py).
#
#   make-ksv-fixtures.sh OUT TN-SIGN
#
# OUT and TN-SIGN may be relative to the current directory: both are
# resolved before the script changes into OUT.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: make-ksv-fixtures.sh OUT TN-SIGN" >&2
  exit 64
fi
mkdir -p "$1"
out=$(realpath "$1")
sign=$(realpath "$2") && [ -x "$sign" ] || { echo "make-ksv-fixtures.sh: $2 is not an executable tn-sign" >&2; exit 64; }
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"/certs "$out"/bin "$out"/apps "$out"/profiles "$out"/ents
cd "$out"

linker=$(command -v ld64.lld-14 || command -v ld64.lld || true)
[ -n "$linker" ] || { echo "no ld64.lld linker" >&2; exit 2; }
lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo || true)

# --- certificates -----------------------------------------------------------
newkey=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
ca() {  # name subject
  openssl req -x509 "${newkey[@]}" -keyout certs/$1.key -out certs/$1.pem -days 3650 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() {  # name subject issuer usage
  openssl req "${newkey[@]}" -keyout certs/$1.key -out certs/$1.csr -subj "$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n%s\n' "$4" > certs/$1.ext
  openssl x509 -req -in certs/$1.csr -CA certs/$3.pem -CAkey certs/$3.key -set_serial 0x$(openssl rand -hex 8) \
    -days 365 -extfile certs/$1.ext -out certs/$1.pem 2>/dev/null
  openssl x509 -in certs/$1.pem -outform DER -out certs/$1.der
  rm -f certs/$1.csr certs/$1.ext
}
code=extendedKeyUsage=codeSigning
ca platform-ca "/CN=Fixture Platform Root/O=Fixture Platform"
ca developer-ca "/CN=Fixture Developer Root/O=Fixture Platform"
ca untrusted-ca "/CN=Fixture Untrusted Root/O=Nobody"
leaf platform-leaf "/CN=Fixture Platform Signing/O=Fixture Platform" platform-ca "$code"
leaf two-orgs-leaf "/CN=Fixture Two Orgs/O=First Org/O=Second Org" platform-ca "$code"
leaf no-usage-leaf "/CN=Fixture No Code Usage/O=Fixture Platform" platform-ca "extendedKeyUsage=emailProtection"
leaf profile-signer "/CN=Fixture Profile Signing/O=Fixture Platform" platform-ca "extendedKeyUsage=emailProtection"
leaf no-org-leaf "/CN=Fixture No Organisation" platform-ca "$code"
leaf no-name-leaf "/C=ZZ" platform-ca "$code"
leaf developer-leaf "/CN=Developer: Fixture Dev (TEAM123456)/O=Fixture Dev Org" developer-ca "$code"
leaf untrusted-leaf "/CN=Fixture Untrusted Signing/O=Nobody" untrusted-ca "$code"
leaf rogue-profile-signer "/CN=Fixture Rogue Profiles/O=Nobody" untrusted-ca "extendedKeyUsage=emailProtection"

# --- executables ------------------------------------------------------------
# A few pages of code and data, so that page hashes are more than one.
cat > bin/m.c <<'EOF'
static const char text[] = "fixture executable";
int main(void) { return (int)sizeof(text); }
EOF
clang -target arm64-none-macho -c bin/m.c -o bin/m-arm64.o
"$linker" -arch arm64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main bin/m-arm64.o -o bin/linker-arm64
clang -target x86_64-none-macho -c bin/m.c -o bin/m-x86_64.o
"$linker" -arch x86_64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main bin/m-x86_64.o -o bin/linker-x86_64
if [ -n "$lipo" ]; then
  # The linker names a signature after its output file: link both slices of
  # the fat file under the fat file's name, as a universal build does.
  mkdir -p bin/fat/arm64 bin/fat/x86_64
  "$linker" -arch arm64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main bin/m-arm64.o -o bin/fat/arm64/linker-fat
  "$linker" -arch x86_64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main bin/m-x86_64.o -o bin/fat/x86_64/linker-fat
  "$lipo" -create bin/fat/arm64/linker-fat bin/fat/x86_64/linker-fat -output bin/linker-fat
  rm -rf bin/fat
  # Slices with different identities in one file.
  "$lipo" -create bin/linker-arm64 bin/linker-x86_64 -output bin/linker-mixed
fi
# Linked against an old SDK (7.0): an app of that kind gets a compatibility
# link to its bundle in its data container.
"$linker" -arch arm64 -platform_version 2 7.0 7.0 -adhoc_codesign -e _main bin/m-arm64.o -o bin/linker-arm64-sdk7
# No signature at all, and the same signed afterwards by tn-sign (which then
# adds the load command itself).
"$linker" -arch arm64 -platform_version 2 14.0 14.0 -e _main bin/m-arm64.o -o bin/unsigned-arm64
rm -f bin/*.o

# --- entitlements -----------------------------------------------------------
python3 - "$out/ents" <<'EOF'
import plistlib, sys
d = sys.argv[1]
def w(name, value):
    with open(f"{d}/{name}.plist", "wb") as f:
        plistlib.dump(value, f)
w("platform", {"platform-application": True, "com.corvane.private.sample": ["a", "b"]})
w("developer", {"application-identifier": "TEAM123456.com.example.dev", "get-task-allow": True,
                "keychain-access-groups": ["TEAM123456.com.example.dev"]})
w("wrong-id", {"application-identifier": "TEAM123456.com.other.app"})
w("too-much", {"application-identifier": "TEAM123456.com.example.dev", "platform-application": True})
# What the "wide" profile allows beyond the others: beta builds and identifier changes.
w("profile-extra", {"beta-reports-active": True, "previous-application-identifiers": ["TEAM123456.com.example.*"]})
EOF

# --- bundles ----------------------------------------------------------------
bundle() {  # name identifier executable
  local dir=apps/$1.app
  rm -rf "$dir"
  mkdir -p "$dir/Resources/en.lproj"
  python3 - "$dir/Info.plist" "$1" "$2" <<'EOF'
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"ZCBundleExecutable": sys.argv[2], "ZCBundleIdentifier": sys.argv[3],
                   "ZCBundleVersion": "1.0"}, f)
EOF
  printf 'resource data\n' > "$dir/Resources/data.txt"
  printf '"k" = "v";\n' > "$dir/Resources/en.lproj/Strings.txt"
  ln -s Resources/data.txt "$dir/Link"
  cp "$3" "$dir/$1"
}
pc=(--cert certs/platform-leaf.pem --key certs/platform-leaf.key)
dc=(--cert certs/developer-leaf.pem --key certs/developer-leaf.key --chain certs/developer-ca.pem)
bundle Platform com.example.platform bin/linker-arm64
"$sign" --bundle apps/Platform.app --identifier com.example.platform --entitlements ents/platform.plist "${pc[@]}"
bundle PlatformSHA256 com.example.platform bin/linker-arm64
"$sign" --bundle apps/PlatformSHA256.app --identifier com.example.platform --digests sha256 "${pc[@]}"
bundle AdHoc com.example.adhoc bin/linker-arm64
"$sign" --bundle apps/AdHoc.app --identifier com.example.adhoc --entitlements ents/platform.plist
bundle Linker com.example.linker bin/linker-arm64
bundle Developer com.example.dev bin/linker-arm64
"$sign" --bundle apps/Developer.app --identifier com.example.dev --team TEAM123456 --entitlements ents/developer.plist "${dc[@]}"
bundle WrongID com.other.app bin/linker-arm64
"$sign" --bundle apps/WrongID.app --identifier com.other.app --team TEAM123456 --entitlements ents/wrong-id.plist "${dc[@]}"
bundle TooMuch com.example.dev bin/linker-arm64
"$sign" --bundle apps/TooMuch.app --identifier com.example.dev --team TEAM123456 --entitlements ents/too-much.plist "${dc[@]}"
bundle TwoOrgs com.example.two bin/linker-arm64
"$sign" --bundle apps/TwoOrgs.app --identifier com.example.two --cert certs/two-orgs-leaf.pem --key certs/two-orgs-leaf.key
bundle Untrusted com.example.untrusted bin/linker-arm64
"$sign" --bundle apps/Untrusted.app --identifier com.example.untrusted --cert certs/untrusted-leaf.pem \
  --key certs/untrusted-leaf.key --chain certs/untrusted-ca.pem
bundle NoUsage com.example.nousage bin/linker-arm64
"$sign" --bundle apps/NoUsage.app --identifier com.example.nousage --cert certs/no-usage-leaf.pem --key certs/no-usage-leaf.key
if [ -f bin/linker-fat ]; then
  bundle Fat com.example.fat bin/linker-fat
  "$sign" --bundle apps/Fat.app --identifier com.example.fat --entitlements ents/platform.plist "${pc[@]}"
fi
# Bare executables signed in place.
cp bin/linker-arm64 bin/signed-arm64
"$sign" --identifier com.example.tool "${pc[@]}" bin/signed-arm64
cp bin/unsigned-arm64 bin/late-signed-arm64
"$sign" --identifier com.example.late --digests sha1 "${pc[@]}" bin/late-signed-arm64

# Ten MiB of sealed code, hashed in several chunks: with the usual pages, with
# pages of two sizes (SHA-1 4 KiB, SHA-256 16 KiB), and as one single page.
head -c $((10 << 20)) /dev/urandom > bin/big.bin
printf '__asm__(".section __TEXT,__blob\\n.incbin \\"%s\\"\\n");\nint main(void) { return 0; }\n' \
  "$PWD/bin/big.bin" > bin/big.c
clang -target arm64-none-macho -c bin/big.c -o bin/big.o
"$linker" -arch arm64 -platform_version 2 14.0 14.0 -e _main bin/big.o -o bin/big-unsigned
for variant in "big 12" "big-mixed-pages 12,14" "big-one-page 0"; do
  set -- $variant
  cp bin/big-unsigned bin/$1
  "$sign" --identifier com.example.big --page-sizes "$2" "${pc[@]}" bin/$1
done
rm -f bin/big.bin bin/big.c bin/big.o bin/big-unsigned

# --- companion-wearable stubs ------------------------------------------------
# armv7k executables (CPU type 12, subtype 12) with and without the stub's
# section; the linker signs them, tn-sign re-signs the stub copies under the
# stub's identifier. The built-in trusted digests are these builds' hashes.
gm() {  # output marker [section]
  local section=${3:-__glimmet}
  printf '__attribute__((used, section("__DATA,%s"))) int marker = %s;\nint main(void) { return 0; }\n' \
    "$section" "$2" > bin/gm.c
  clang -target armv7k-none-macho -c bin/gm.c -o bin/gm.o
  "$linker" -arch armv7k -platform_version 4 7.0 7.0 -adhoc_codesign -e _main bin/gm.o -o "$1"
  rm -f bin/gm.o bin/gm.c
}
mkdir -p stubs/v1 stubs/v2 stubs/no-section stubs/wrong-id stubs/profile
gm bin/gm-v1 1
gm bin/gm-v2 2
gm bin/gm-no-section 1 __other
clang -target arm64-none-macho -c bin/m.c -o bin/m-arm64.o
"$linker" -arch arm64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main bin/m-arm64.o -o bin/gm-arm64
rm -f bin/m-arm64.o
if [ -n "$lipo" ]; then
  "$lipo" -create bin/gm-v1 bin/gm-arm64 -output bin/gm-v1-fat
fi
python3 -c 'import plistlib, sys; plistlib.dump({"application-identifier": "TEAM123456.com.example.gm"}, open(sys.argv[1], "wb"))' \
  ents/stub.plist
stubsign() {  # source dir identifier signer-arguments...
  local target=stubs/$2/GM id=$3
  cp "$1" "$target"
  shift 3
  "$sign" --identifier "$id" "$@" "$target"
}
stubsign bin/gm-v1 v1 com.corvane.GM "${pc[@]}"
stubsign bin/gm-v2 v2 com.corvane.GM "${pc[@]}"
stubsign bin/gm-no-section no-section com.corvane.GM "${pc[@]}"
stubsign bin/gm-v1 wrong-id com.example.GM "${pc[@]}"
stubsign bin/gm-v1 profile com.corvane.GM --team TEAM123456 --entitlements ents/stub.plist "${dc[@]}"

# --- provisioning profiles --------------------------------------------------
profile() {  # name kind signer [extra make-ksv-profile arguments]
  local name=$1 kind=$2 signer=$3
  shift 3
  python3 "$here/make-ksv-profile.py" --kind "$kind" --certificate certs/developer-leaf.der \
    --prefix TEAM123456 --entitlements-pattern "TEAM123456.com.example.*" "$@" > profiles/$name.plist
  openssl cms -sign -binary -nodetach -outform DER -in profiles/$name.plist -signer certs/$signer.pem \
    -inkey certs/$signer.key -out profiles/$name.corrabit
}
profile device-list DeviceList profile-signer --device FIXTURE-DEVICE-1 --uuid 11111111-1111-1111-1111-111111111111
profile all-devices AllDevices profile-signer --uuid 22222222-2222-2222-2222-222222222222
profile local Local profile-signer --uuid 33333333-3333-3333-3333-333333333333
profile other-device DeviceList profile-signer --device FIXTURE-DEVICE-2 --uuid 44444444-4444-4444-4444-444444444444
profile expired AllDevices profile-signer --expired --uuid 55555555-5555-5555-5555-555555555555
profile rogue AllDevices rogue-profile-signer --uuid 66666666-6666-6666-6666-666666666666
profile bad-uuid AllDevices profile-signer --uuid ../../escape
profile wide AllDevices profile-signer --extra-entitlements ents/profile-extra.plist \
  --uuid 77777777-7777-7777-7777-777777777777
echo "fixtures in $out"
