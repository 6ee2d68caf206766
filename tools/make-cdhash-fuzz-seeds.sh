#!/usr/bin/env bash
# Seeds of fuzz_ksv_cdhash: small linker-signed executables (thin x86_64,
# thin armv7k) from the code-signature fixtures.
#
#   make-cdhash-fuzz-seeds.sh FIXTURES-DIR [OUT]
set -euo pipefail
fixtures=$1
out=${2:-$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus/ksv_cdhash}
mkdir -p "$out"
cp "$fixtures/bin/linker-x86_64" "$out/linker-x86_64"
cp "$fixtures/bin/gm-v1" "$out/gm-v1"
