#!/usr/bin/env bash
# Checks that includes follow the layers of the tree: platform/ uses only
# itself; library/ uses platform/ and itself; helper/ uses platform/ and
# library/; purge/ uses only platform/; nothing but daemon/ and its tests
# and tools uses daemon/; inside daemon/, install/ and uninstall/ use nothing
# of service/ (service/ runs them; they report to a progress sink). Prints each include against the grain; exits 1 if
# there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
check() {  # folder, pattern of forbidden include prefixes
  local hits
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($2)/" "$1" --include='*.h' --include='*.cpp' --include='*.c' --include='*.cc' || true)
  if [ -n "$hits" ]; then
    echo "$1 includes what it must not:"
    echo "$hits"
    status=1
  fi
}
check platform 'library|daemon|helper|purge|tests|tools'
check library 'daemon|helper|purge|tests|tools'
check helper 'daemon|purge|tests|tools'
check purge 'library|daemon|helper|tests|tools'
check daemon 'helper|purge|tests|tools'
check daemon/install 'daemon/service'
check daemon/uninstall 'daemon/service'
[ $status -eq 0 ] && echo "layout: includes follow the layers"
exit $status
