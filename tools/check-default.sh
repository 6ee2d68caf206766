#!/usr/bin/env bash
# Checks the embedded default as the README has a newcomer use it: the first
# command (tools/run-default.sh) twice in a row, each ending without an error
# line from any program and a package signed after the first run trusted
# after the second; then, with the daemon started by tools/default-daemon.sh,
# the steps of the README's section "An app of your own" and every example
# of its request table, each as the README writes it (taken from README.md
# itself), one after the other. Ends with "default: N checks passed", or
# names the first check that failed and exits 1.
#
#   bash tools/check-default.sh      (as root; TN_JOBS=N builds with N jobs)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "check-default: run as root: the embedded default needs it (tools/run-default.sh says why)" >&2
  exit 2
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-default-check.XXXXXX")
trap 'bash tools/default-daemon.sh stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
checks=0
fail() {
  echo "default: check $((checks + 1)) failed: $1" >&2
  [ -f "$work/output" ] && { echo "--- its output" >&2; tail -n 40 "$work/output" >&2; }
  exit 1
}
passed() {
  checks=$((checks + 1))
  echo "ok $checks: $1"
}

root=$(bash tools/default-daemon.sh root)
logs=$root/private/var/tavrind/Library/Logs/Tavrin
# Lines that say something went wrong: on the screen a program's error line
# or a failure, in the programs' logs a line of the error level.
error_lines() { grep -nE '(^|[[:space:]])(error|Error|ERROR)[: ]|<Error>|[Ff]ailed|FAILED' "$@" || true; }
log_errors() { grep -n '<Error>' "$@" || true; }
# The lines the programs' logs gained since log_marks.
log_marks() {
  local f
  for f in tavrin.log tavrin_helper.log tavrind.out; do
    if [ -f "$logs/$f" ]; then wc -l <"$logs/$f"; else echo 0; fi
  done
}
new_log_lines() {
  local -a marks=($1)
  local i=0 f
  for f in tavrin.log tavrin_helper.log tavrind.out; do
    [ -f "$logs/$f" ] && tail -n +"$((marks[i] + 1))" "$logs/$f"
    i=$((i + 1))
  done
}
run_default() {  # NAME
  local marks
  marks=$(log_marks)
  bash tools/run-default.sh >"$work/output" 2>&1 || fail "the $1 run of tools/run-default.sh"
  [ -z "$(error_lines "$work/output")" ] || fail "the $1 run of tools/run-default.sh shows no error line"
  new_log_lines "$marks" >"$work/logged"
  if [ -n "$(log_errors "$work/logged")" ]; then
    cp "$work/logged" "$work/output"
    fail "the programs log no error in the $1 run"
  fi
  passed "the $1 run of tools/run-default.sh ends without an error line, on the screen or in the logs"
}

# --- refusals ------------------------------------------------------------------
# As another user the first command says at once that it needs root, and why.
if setpriv --reuid=65534 --regid=65534 --clear-groups test -r tools/run-default.sh 2>/dev/null; then
  status=0
  setpriv --reuid=65534 --regid=65534 --clear-groups bash tools/run-default.sh >"$work/output" 2>&1 || status=$?
  [ $status -eq 77 ] && grep -q "run this as root" "$work/output" && grep -q "certificate authorities" "$work/output" ||
    fail "tools/run-default.sh as another user refuses with 77, saying it needs root and why"
  passed "tools/run-default.sh as another user says at once that it needs root, and why"
else
  echo "skipped: the checkout is closed to other users, so run-default.sh cannot be tried as one"
fi
# A package's options with wrong values are refused with 64, no package made.
for options in "--size-mb lots" "--size-mb -1" "--size-mb 012" "--size-mb 70000" "--size-mb" "--format tar" \
    "--format" "--name ../Evil" "--name" "--name a/b" "--unknown"; do
  status=0
  # shellcheck disable=SC2086
  bash tools/make-sample-package.sh $options "$work/refused.zip" build-default/ksv-fixtures \
    build-default/tools/tn-sign com.example.refused 1.0 >"$work/output" 2>&1 || status=$?
  [ $status -eq 64 ] && [ ! -e "$work/refused.zip" ] && grep -q "^make-sample-package.sh: " "$work/output" ||
    fail "make-sample-package.sh $options is refused with 64 and a reason"
done
passed "make-sample-package.sh refuses wrong option values with 64"

# --- the first command, twice ------------------------------------------------
run_default first
fixtures=$PWD/build-default/ksv-fixtures
bash tools/make-sample-package.sh --name Kept "$work/Kept.zip" "$fixtures" build-default/tools/tn-sign \
  com.example.kept 1.0 >/dev/null
run_default second
bash tools/default-daemon.sh start >"$work/output" 2>&1 || fail "tools/default-daemon.sh start"
export TAVRIN_DEVICE_ROOT=$root
client=build-default/tools/tavrin-client
"$client" install "$work/Kept.zip" >"$work/output" 2>&1 || fail "a package signed after the first run installs"
"$client" uninstall com.example.kept >"$work/output" 2>&1 || fail "uninstall of com.example.kept"
passed "a package signed after the first run is trusted after the second"

# --- the README, followed ------------------------------------------------------
# The README's own words: the shell set-up of "The embedded default by hand",
# the code of "An app of your own", the staging block and the examples of
# the request table.
python3 - README.md "$work" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
out = sys.argv[2]

def section(title):
    start = text.index("\n## " + title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]

def code(body):
    return "\n".join(line[4:] for line in body.splitlines() if line.startswith("    ")) + "\n"

by_hand = [l for l in code(section("The embedded default by hand")).splitlines() if l.startswith("export ")]
assert len(by_hand) == 1, by_hand
open(f"{out}/setup.sh", "w").write(by_hand[0] + "\n")
open(f"{out}/own-app.sh", "w").write(code(section("An app of your own")))
requests = section("The daemon's requests")
table = requests.index("\n| request")
open(f"{out}/staging.sh", "w").write(code(requests[:table]))
examples = []
for row in requests[table:].splitlines():
    if not row.startswith("| `"):
        continue
    cells = [c.strip() for c in row.strip().strip("|").split(" | ")]
    examples += re.findall(r"`([^`]+)`", cells[-1])
open(f"{out}/examples", "w").write("\n".join(examples) + "\n")
PY
[ -s "$work/own-app.sh" ] && [ -s "$work/staging.sh" ] && [ "$(wc -l <"$work/examples")" -ge 16 ] ||
  fail "the README has its set-up, its own-app steps, its staging block and its examples"
# What the examples make must not be there yet.
rm -rf "$root/private/var/mobile/Media/Snapshot" "$root/private/var/mobile/Library/SafeHarborStaging/h1"

readme_run() {  # WHAT SCRIPT
  bash -e -c "source '$work/setup.sh'; $2" >"$work/output" 2>&1 || fail "$1"
}
readme_run "the steps of \"An app of your own\"" "source '$work/own-app.sh'"
grep -q "^removed com.example.mine" "$work/output" || fail "the own app installed, listed and removed"
passed "the steps of \"An app of your own\" install, list and remove com.example.mine"

readme_run "the request table's staging block" "source '$work/staging.sh'"
count=0
while IFS= read -r example; do
  readme_run "the request table's example: $example" "$example"
  count=$((count + 1))
  # dieForTesting ends the daemon; its row starts it again.
done <"$work/examples"
passed "the request table's $count examples run as written"

bash tools/default-daemon.sh stop >"$work/output" 2>&1 || fail "tools/default-daemon.sh stop"
passed "tools/default-daemon.sh stop"
echo "default: $checks checks passed"
