#!/bin/sh
# Links a large signed arm64 executable for the hashing benchmark: SIZE_MB of
# pseudo-random bytes in a __TEXT section, ad-hoc signed by the linker.
# Usage: make-macho-big-executable.sh OUTPUT [SIZE_MB]   (exit 77: tools missing)
set -eu
out=${1:?usage: make-macho-big-executable.sh OUTPUT [SIZE_MB]}
size_mb=${2:-128}
[ -f "$out" ] && exit 0

pick() {
  for t in "$@"; do
    if command -v "$t" >/dev/null 2>&1; then echo "$t"; return 0; fi
  done
  echo "make-macho-big-executable: none of $* found" >&2
  exit 77
}
CC=$(pick clang clang-14)
LD=$(pick ld64.lld-14 ld64.lld)
PY=$(pick python3)

work=$(mktemp -d "$(dirname "$out")/.macho-big.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$PY" -c "import random, sys; random.seed(1); sys.stdout.buffer.write(random.randbytes($size_mb << 20))" > "$work/blob.bin"
printf '__asm__(".section __TEXT,__blob\\n.incbin \\"%s\\"\\n");\nint main(void) { return 0; }\n' "$work/blob.bin" > "$work/big.c"
"$CC" -target arm64-none-macho -c "$work/big.c" -o "$work/big.o"
"$LD" -arch arm64 -platform_version 2 14.0 14.0 -adhoc_codesign -e _main "$work/big.o" -o "$work/big"
mv "$work/big" "$out"
