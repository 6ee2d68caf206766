#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then the deployed
# arrangement (tools/check-deployed.sh, as root); then the identifier-lock,
# work-queue, shared-value, signature-hashing, patcher and slice-hashing
# tests under ThreadSanitizer, then each fuzz target briefly
# over its corpus when clang is present. Ends with one summary line
# "tests: N passed, N failed, N skipped".
set -euo pipefail
cd "$(dirname "$0")/.."
stage() { echo "== $1 (${SECONDS}s in)"; }
stage "dependencies"
bash tools/install-deps.sh
jobs=$(nproc)
stage "layout"
bash tools/check-layout.sh
stage "AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTN_SANITIZE=ON -DTN_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
stage "tests"
log=$(mktemp)
trap 'rm -f "$log" "$log.err"' EXIT
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 600) | tee "$log"
total=$(grep -oE 'tests failed out of [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
failed=$(grep -oE '[0-9]+ tests failed out of' "$log" | grep -oE '^[0-9]+' || echo 0)
skipped=$(sed -n '/The following tests did not run:/,/^$/p' "$log" | grep -c ' - ' || true)
if [ "$total" -eq 0 ]; then
  echo "no test ran" >&2
  exit 1
fi
stage "embedded default"
# The README's first command twice in a row, its own-app section and the
# examples of its request table, as the README writes them: as root.
if [ "$(id -u)" -eq 0 ]; then
  TN_JOBS=$jobs bash tools/check-default.sh
else
  echo "skipped: tools/check-default.sh needs root"
fi
stage "deployed arrangement"
# Installed by its install rules into a temporary device root and run as the
# units say: it makes accounts and runs the helper as root.
if [ "$(id -u)" -eq 0 ]; then
  bash tools/check-deployed.sh
else
  echo "skipped: tools/check-deployed.sh needs root"
fi
stage "ThreadSanitizer build and tests"
# The identifier locks, the work queues, the service layer's connections and
# its event loop's threads, shared property-list values, the
# signature checks' hashing threads, the archive copier's hashing thread, the
# container store's writers side by side, the counters' and the uninstalled-app
# list's writers, the patcher's region decoders and the hasher's slice threads
# once more under ThreadSanitizer (a small build of just their tests).
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTN_TSAN=ON -DTN_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target installation_locks_tests queue_tests shared_state_tests parallel_work_tests \
  flushed_writers_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/installation_locks_tests --gtest_repeat=5 --gtest_brief=1
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/shared_state_tests --gtest_brief=1
# Their log lines go to standard error: shown only when the run fails.
if ! TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/flushed_writers_tests --gtest_brief=1 2>"$log.err"; then
  cat "$log.err"
  exit 1
fi
# Their log lines go to standard error: shown only when the run fails.
if ! TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/parallel_work_tests --gtest_brief=1 2>"$log.err"; then
  cat "$log.err"
  exit 1
fi
# Their log lines go to standard error: shown only when the run fails.
if ! TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/queue_tests --gtest_repeat=5 --gtest_brief=1 2>"$log.err"; then
  cat "$log.err"
  exit 1
fi
if command -v clang++ >/dev/null 2>&1 && [ -n "$(find fuzz -name 'fuzz_*.cpp')" ]; then
  stage "fuzz targets"
  bash tools/run-fuzzers.sh 20
fi
stage "done"
echo "tests: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
