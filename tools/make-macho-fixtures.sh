#!/bin/sh
# Builds the Mach-O test executables with the real compiler, linker and lipo:
# thin arm64 and armv7k slices, fat files of both, variants re-signed under
# another identifier, a one-byte code change, named sections and slices with
# other SDK versions.
#   make-macho-fixtures.sh OUTDIR              the test fixtures; the directory
#                                              appears whole or not at all
#   make-macho-fixtures.sh --big OUTPUT [MB]   one large signed arm64 executable
#                                              (MB of pseudo-random code, default 128)
#   make-macho-fixtures.sh --big-fat OUTPUT [MB]
#                                              a large signed fat file: arm64 and
#                                              armv7k slices of MB each (default 64)
# Concurrent callers are fine. Exit status 77 means a needed tool is missing.
set -eu

pick() {
  for t in "$@"; do
    if command -v "$t" >/dev/null 2>&1; then echo "$t"; return 0; fi
  done
  echo "make-macho-fixtures: none of $* found" >&2
  exit 77
}

if [ "${1:-}" = "--big" ] || [ "${1:-}" = "--big-fat" ]; then
  kind=$1
  out=${2:?usage: make-macho-fixtures.sh --big|--big-fat OUTPUT [MB]}
  if [ "$kind" = "--big" ]; then size_mb=${3:-128}; else size_mb=${3:-64}; fi
  [ -f "$out" ] && exit 0
  CC=$(pick clang clang-14)
  LD=$(pick ld64.lld-14 ld64.lld)
  PY=$(pick python3)
  work=$(mktemp -d "$(dirname "$out")/.macho-big.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  "$PY" -c "import random, sys; random.seed(1); sys.stdout.buffer.write(random.randbytes($size_mb << 20))" > "$work/blob.bin"
  printf '__asm__(".section __TEXT,__blob\\n.incbin \\"%s\\"\\n");\nint main(void) { return 0; }\n' "$work/blob.bin" > "$work/big.c"
  "$CC" -target arm64-none-macho -c "$work/big.c" -o "$work/big.o"
  "$LD" -arch arm64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main "$work/big.o" -o "$work/big"
  if [ "$kind" = "--big-fat" ]; then
    LIPO=$(pick llvm-lipo-14 llvm-lipo)
    "$CC" -target armv7k-none-macho -c "$work/big.c" -o "$work/big-armv7k.o"
    "$LD" -arch armv7k -platform_version 4 3.0 3.0 -adhoc_codesign -e _main "$work/big-armv7k.o" -o "$work/big-armv7k"
    "$LIPO" -create "$work/big" "$work/big-armv7k" -output "$work/big-fat"
    mv "$work/big-fat" "$work/big"
  fi
  mv "$work/big" "$out"
  exit 0
fi

out=${1:?usage: make-macho-fixtures.sh OUTDIR}
[ -f "$out/.complete" ] && exit 0

CC=$(pick clang clang-14)
LD=$(pick ld64.lld-14 ld64.lld)
LIPO=$(pick llvm-lipo-14 llvm-lipo)
OBJCOPY=$(pick llvm-objcopy-14 llvm-objcopy)
OTOOL=$(pick llvm-otool-14 llvm-otool)

parent=$(dirname "$out")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.macho-fixtures.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Data stays unreferenced from code: this target's assembler cannot relocate
# page-relative references, and the fixtures need the data only to be there.
cat > main.c <<'SRC'
__attribute__((used)) static int value = 7;
int main(void) { return 42; }
SRC
cat > section.c <<'SRC'
__attribute__((used, section("__DATA,__glimmet"))) static const char marker[] = "glimmet";
int main(void) { return 42; }
SRC
cat > prefixed.c <<'SRC'
__attribute__((used, section("__DATA_GM,__glimmet"))) static const char marker[] = "glimmet";
int main(void) { return 42; }
SRC

# link SOURCE ARCH PLATFORM MINOS SDK OUTPUT
link() {
  case $2 in
    arm64) target=arm64-none-macho ;;
    armv7k) target=armv7k-none-macho ;;
  esac
  "$CC" -target "$target" -c "$1" -o "$6.o"
  "$LD" -arch "$2" -platform_version "$3" "$4" "$5" -adhoc_codesign -e _main "$6.o" -o "$6.linked"
  rm -f "$6.o"
}

# The linker's UUID is a digest of its output, file name included, so two links
# differ in more than the signature. The object copier keeps every byte but
# rewrites the ad-hoc signature under the output's name: copies under two names
# are the same code signed twice.
# resign INPUT OUTPUT
resign() { "$OBJCOPY" "$1" "$2"; }

link main.c arm64 2 14.0 14.0 arm64
link main.c armv7k 4 3.0 3.0 armv7k
resign arm64.linked arm64
resign arm64.linked arm64-resigned-under-a-much-longer-identifier
resign armv7k.linked armv7k
resign armv7k.linked armv7k-resigned-under-a-much-longer-identifier

# One byte of arm64's code changed, signature left as it was.
textoff=$("$OTOOL" -l arm64 | awk '/sectname __text/ { found = 1 } found && $1 == "offset" { print $2; exit }')
cp arm64 arm64-code-changed
byte=$(od -An -tu1 -j "$textoff" -N1 arm64 | tr -d ' ')
printf "\\$(printf %03o $(( (byte + 1) % 256 )))" | dd of=arm64-code-changed bs=1 seek="$textoff" conv=notrunc 2>/dev/null

"$LIPO" -create arm64 armv7k -output fat
"$LIPO" -create arm64-resigned-under-a-much-longer-identifier armv7k-resigned-under-a-much-longer-identifier -output fat-resigned
"$LIPO" -create arm64-code-changed armv7k -output fat-code-changed

# Other SDK versions: 15.2 for arm64 (build-version command), 8.1 for armv7k.
link main.c arm64 2 13.0 15.2 arm64-sdk15.2
link main.c armv7k 4 4.0 8.1 armv7k-sdk8.1
resign arm64-sdk15.2.linked arm64-sdk15.2
resign armv7k-sdk8.1.linked armv7k-sdk8.1
"$LIPO" -create arm64-sdk15.2 armv7k -output fat-sdk15.2-and-3.0
"$LIPO" -create arm64 armv7k-sdk8.1 -output fat-sdk14.0-and-8.1

# Named sections: in __DATA itself, and in a segment whose name only begins with __DATA.
link section.c arm64 2 14.0 14.0 arm64-section
link section.c armv7k 4 3.0 3.0 armv7k-section
link prefixed.c arm64 2 14.0 14.0 arm64-prefixed-section
resign arm64-section.linked arm64-section
resign armv7k-section.linked armv7k-section
resign arm64-prefixed-section.linked arm64-prefixed-section
"$LIPO" -create arm64-section armv7k-section -output fat-section
"$LIPO" -create arm64-section armv7k -output fat-section-in-one-slice

rm -f ./*.linked main.c section.c prefixed.c
touch .complete
trap - EXIT
cd /
if ! mv -T "$work" "$out" 2>/dev/null; then
  # Someone else finished first; theirs is as good as ours.
  rm -rf "$work"
  [ -f "$out/.complete" ]
fi
