#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number
# of seconds (default 20) over a copy of its corpus in fuzz/corpus/<target>.
# Crash inputs land in build-fuzz/artifacts/; any crash fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTN_BUILD_FUZZ=ON \
  -DTN_BUILD_TESTS=OFF -DTN_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
artifacts=$PWD/build-fuzz/artifacts
mkdir -p "$artifacts"
status=0
# Targets come from the sources, so a stale program in the build folder is not run.
for src in $(find fuzz -name 'fuzz_*.cpp' | sort); do
  name=$(basename "$src" .cpp)
  bin=build-fuzz/fuzz/$name
  [ -x "$bin" ] || { echo "$name was not built"; status=1; continue; }
  corpus=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "== $name for ${seconds}s"
  out="$work.log"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/$name-" "$work" >"$out" 2>&1; then
    grep -E '^(#[0-9]+.*DONE|Done [0-9]+ runs)' "$out" | tail -n 2 || tail -n 2 "$out"
  else
    echo "$name failed:"
    tail -n 60 "$out"
    status=1
  fi
  rm -rf "$work" "$out"
done
exit $status
