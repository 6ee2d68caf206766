#!/usr/bin/env bash
# Starts and stops tavrind on the embedded default: a device root folder
# (./device-root in the checkout, or $TAVRIN_DEVICE_ROOT), with the programs
# of build-default/ (bash tools/run-default.sh builds them).
#
#   default-daemon.sh start    sets the device root up and starts the daemon
#   default-daemon.sh stop     stops it
#   default-daemon.sh status   says whether it runs
#   default-daemon.sh root     prints the device root (making it when missing)
#
# The mobile user must reach the device root: in a checkout below a folder
# closed to other users (a home folder of mode 0700, say), ./device-root is
# made a link to a folder of its own in /var/tmp, and the programs are given
# the folder's own path.
#
# Run it as root. The daemon, and the helper it starts on demand, run as
# root there; the helper does the mobile user's work (compatibility links in
# data containers, the built-in apps' data migration, safe harbors, wearable
# snapshots) as the user $TAVRIN_MOBILE_USER (default _tavrin-mobile, made
# with useradd --system when missing). The client tool is entitled for
# root: as root, with TAVRIN_DEVICE_ROOT set to the device root, run
# build-default/tools/tavrin-client.
#
# The daemon's output goes to files beside its log, in
# <device root>/private/var/tavrind/Library/Logs/Tavrin/: tavrin.log (its
# log), tavrin_helper.log (the helper's), tavrind.out (what it writes before
# its log is open, and the system log's lines). A start that fails shows
# their last lines.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=$src/build-default
usage() {
  sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 64
}
[ $# -eq 1 ] || usage

# Whether others may enter every folder from / to dir.
open_to_others() {
  local dir=$1
  while [ "$dir" != / ]; do
    [ -d "$dir" ] && [ $(( 0$(stat -c %a "$dir") & 1 )) -eq 1 ] || return 1
    dir=$(dirname "$dir")
  done
}
# The device root's own path: $TAVRIN_DEVICE_ROOT, else ./device-root.
device_root() {
  if [ -n "${TAVRIN_DEVICE_ROOT:-}" ]; then
    mkdir -p "$TAVRIN_DEVICE_ROOT"
    realpath "$TAVRIN_DEVICE_ROOT"
    return
  fi
  local link=$src/device-root dir
  if [ -L "$link" ]; then
    mkdir -p "$(readlink "$link")"
  elif [ ! -e "$link" ] && ! open_to_others "$src"; then
    dir=$(mktemp -d /var/tmp/tavrin-device-root.XXXXXX)
    chmod 0755 "$dir"
    ln -s "$dir" "$link"
  fi
  mkdir -p "$link"
  realpath "$link"
}
root=$(device_root)
mobile_user=${TAVRIN_MOBILE_USER:-_tavrin-mobile}
logs=$root/private/var/tavrind/Library/Logs/Tavrin
run=$root/private/var/run
pid_file=$run/tavrind.pid


running_pid() {
  local pid
  pid=$(cat "$pid_file" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  # The pid file may outlive the daemon, and its number be taken by another program.
  [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$build/daemon/tavrind")" ] || return 1
  echo "$pid"
}

show_logs() {
  local f
  for f in "$logs/tavrind.out" "$logs/tavrin.log" "$logs/tavrin_helper.log"; do
    [ -s "$f" ] || continue
    echo "--- last lines of $f" >&2
    tail -n 8 "$f" >&2
  done
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    cat >&2 <<EOF
default-daemon.sh: run this as root. The embedded default needs root to
- trust its test certificate authorities: the signature library trusts
  only folders that root owns and no one else may write, so as another user
  every install would be refused;
- run the helper, which works as the mobile user ($mobile_user) and hands
  staged packages over, and so must change users.
EOF
    exit 77
  fi
}

# Every folder from / to the device root must be open to the mobile user,
# who works in the device's data containers.
check_reachable() {
  local dir=$root
  while [ "$dir" != / ]; do
    if ! setpriv --reuid="$mobile_user" --regid="$(id -g "$mobile_user")" --init-groups test -x "$dir" 2>/dev/null; then
      echo "default-daemon.sh: the mobile user $mobile_user cannot enter $dir, so it cannot reach the device" \
        "root $root. Open that folder to other users (chmod o+x), or put the device root elsewhere" \
        "(TAVRIN_DEVICE_ROOT=/some/dir bash tools/default-daemon.sh start)." >&2
      exit 1
    fi
    dir=$(dirname "$dir")
  done
}

make_mobile_user() {
  id -u "$mobile_user" >/dev/null 2>&1 && return 0
  useradd --system --user-group --no-create-home --home-dir "$root/private/var/mobile" \
    --shell /usr/sbin/nologin "$mobile_user"
  echo "made the system user $mobile_user, the embedded default's mobile user"
}

# The service layer's registries below the device root: the client tool's
# entitlements (every operation, for root), the helper's entitlement for
# tavrind, the helper's and the purge service's programs, the purge caller's
# entitlement and the SDK's app-extension points.
write_registries() {
  local registry=$root/System/Library/Pipora/Entitlements services=$root/System/Library/Pipora/Services spi=""
  mkdir -p "$registry" "$services"
  chmod 0755 "$root" "$root/System" "$root/System/Library" "$root/System/Library/Pipora" "$registry" "$services"
  local value
  for value in InstallForLanvora InstallForDataMigrator InstallLocalProvisioned UninstallForLanvora \
      LookupUninstalled ClearUninstalled CopyInstalledDeveloperAppsForLanvora CopyInstalledAppsForLanvora \
      EnumerateInstalledAppsForLanvora CopyDiskUsageForLanvora ProcessRestoredContainer RegisterSafeHarbor \
      RemoveSafeHarbor CopySafeHarbors DataMigratorUpdateDataProtection SnapshotGMApp UnitTestRunner; do
    spi="$spi<string>$value</string>"
  done
  entitlement "$registry/tavrin-client.plist" "$build/tools/tavrin-client" \
    "<key>com.corvane.private.tavrin.allowedSPI</key><array>$spi</array>"
  entitlement "$registry/tavrind.plist" "$build/daemon/tavrind" \
    "<key>com.corvane.private.TavrinHelperService.allowed</key><true/>"
  entitlement "$registry/purgana-call.plist" "$build/tools/purgana-call" \
    "<key>com.corvane.private.purgana.caller</key><true/>"
  service "$services/com.corvane.TavrinHelperService.plist" "$build/helper/TavrinHelperService"
  service "$services/com.corvane.mobile.purgana_folivo.plist" "$build/purge/PurganaFolivo"
  python3 tools/make-extension-points.py "$root/System/Library/Pipora/ExtensionPoints" >/dev/null
}
entitlement() {  # FILE PROGRAM ENTITLEMENTS-XML
  cat >"$1" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>$(readlink -f "$2")</key><dict>
<key>Users</key><array><integer>0</integer></array>
<key>Entitlements</key><dict>$3</dict>
</dict></dict></plist>
PLIST
  chmod 0644 "$1"
}
service() {  # FILE PROGRAM
  cat >"$1" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Program</key><string>$(readlink -f "$2")</string></dict></plist>
PLIST
  chmod 0644 "$1"
}

start() {
  need_root
  local program
  for program in daemon/tavrind helper/TavrinHelperService tools/tavrin-client; do
    [ -x "$build/$program" ] || {
      echo "default-daemon.sh: $build/$program is missing: build first (bash tools/run-default.sh)" >&2
      exit 1
    }
  done
  if pid=$(running_pid); then
    echo "tavrind already runs on $root (pid $pid)"
    return 0
  fi
  make_mobile_user
  check_reachable
  mkdir -p "$root/System/Library/DeviceProperties"
  [ -f "$root/System/Library/DeviceProperties/DeviceProperties.plist" ] ||
    cp tools/default-device-properties.plist "$root/System/Library/DeviceProperties/DeviceProperties.plist"
  [ -f "$root/System/Library/SystemVersion.plist" ] ||
    cp tools/default-system-version.plist "$root/System/Library/SystemVersion.plist"
  write_registries
  mkdir -p "$logs" "$run"
  # The daemon says it listens by writing to the ready pipe.
  local ready status_file=$run/tavrind.status
  ready=$(mktemp -u "$run/tavrind-ready.XXXXXX")
  mkfifo -m 0600 "$ready"
  rm -f "$status_file" "$pid_file"
  # Its own session, so that a Ctrl-C in this terminal does not reach it;
  # its settings are the embedded default's, whatever this shell has set.
  setsid env -u TAVRIN_DAEMON_USER TAVRIN_DEVICE_ROOT="$root" TAVRIN_DAEMON_UID=0 TAVRIN_DAEMON_GID=0 \
    TAVRIN_MOBILE_USER="$mobile_user" PIPORA_SERVICE_NAME=com.corvane.mobile.tavrind PIPORA_READY_FD=3 \
    bash -c '"$1" 3>"$2" </dev/null >>"$3" 2>&1 & echo $! >"$4.new"; mv "$4.new" "$4"; wait $!; echo $? >"$5"' \
    sh "$build/daemon/tavrind" "$ready" "$logs/tavrind.out" "$pid_file" "$status_file" &
  if ! read -r -n 1 _ <"$ready"; then
    rm -f "$ready"
    wait $! 2>/dev/null || true
    echo "default-daemon.sh: tavrind did not start (exit status $(cat "$status_file" 2>/dev/null || echo "?"))" >&2
    show_logs
    exit 1
  fi
  rm -f "$ready"
  # The pid file is written as the daemon starts, perhaps just after it said it listens.
  for _ in $(seq 100); do [ -s "$pid_file" ] && break; sleep 0.05; done
  echo "tavrind (pid $(cat "$pid_file")) runs on the embedded default at $root"
}

stop() {
  local pid
  if ! pid=$(running_pid); then
    echo "tavrind does not run on $root"
    return 0
  fi
  need_root
  kill -TERM "$pid"
  # It waits for installs in progress; the helper ends by itself once the
  # daemon it served has.
  timeout 120 tail --pid="$pid" -f /dev/null || {
    echo "default-daemon.sh: tavrind (pid $pid) did not stop within two minutes" >&2
    exit 1
  }
  local status
  for _ in $(seq 50); do
    status=$(cat "$run/tavrind.status" 2>/dev/null) && break
    sleep 0.1
  done
  rm -f "$pid_file"
  if [ "${status:-0}" -ne 0 ]; then
    echo "default-daemon.sh: tavrind ended with status $status" >&2
    show_logs
    exit 1
  fi
  echo "tavrind stopped"
}

case $1 in
  start) start ;;
  stop) stop ;;
  root) echo "$root" ;;
  status)
    if pid=$(running_pid); then echo "tavrind runs on $root (pid $pid)"; else echo "tavrind does not run on $root"; exit 3; fi ;;
  *) usage ;;
esac
