#!/usr/bin/env bash
# Writes the seed corpus of fuzz_zip_extraction: the small archives of
# make-zip-fixtures.py (benign, hostile and malformed ones, names in UTF-8
# and names and link targets that are not, among them).
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus/zip_extraction
rm -rf "$out"
python3 tools/make-zip-fixtures.py "$out" --seeds
