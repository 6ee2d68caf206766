#!/usr/bin/env bash
# Checks the deployed arrangement end to end, as an operator would set it up:
# builds, installs with the install rules into a temporary device root
# (DESTDIR, the programs built for that root), makes the accounts with the
# installed sysusers.d file (where the machine lacks them; removed again
# after) and the folders with the installed tmpfiles.d file, rates the units
# with systemd-analyze, and starts the helper and the daemon as the units say:
# each on its socket through systemd-socket-activate, started on the first
# connection, the daemon as its own user, the helper as root, each under the
# unit settings that apply without systemd as PID 1 (user and groups, the
# capability bounding set, no_new_privs, the umask, the descriptor limit,
# read-only file system but the writable paths named, no home folders for
# the daemon, no network, no shared IPC). Then, as an unprivileged user with
# an entitled client: a signed sample app installed, the registry map, an
# upgrade keeping a file in its data container, disk usage, the compatibility
# link of an app linked against an old SDK (a data container of the daemon's
# user, restored, gets it anew from the mobile user), a safe harbor
# staged by the mobile user, registered, listed and removed, a developer disk
# image's event, a purgeable book removed by the purge service (as the
# mobile user), a restart of the daemon, an uninstall. Ends with
# "deployed: N checks passed", or names the first check that failed (with
# the programs' logs) and exits 1.
#
#   bash tools/check-deployed.sh        (as root; TN_JOBS=N builds with N jobs,
#                                        TAVRIN_CHECK_KEEP=1 keeps the temporary root)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "check-deployed: run as root: it makes accounts and runs the helper as root" >&2
  exit 2
fi
bash tools/install-deps.sh
src=$PWD
build=$src/build-deploy

# The temporary root must be enterable by the accounts the programs run as,
# wherever the clone lies.
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-deployed.XXXXXX")
chmod 0755 "$work"
root=$work/root
mkdir -m 0755 "$root"
daemon_user=_tavrind
mobile_user=_tavrin-mobile
client_user=_tavrin-check
made_users=()
services=()

stop_services() {
  touch "$work/stopping"
  local s pid
  for s in "${services[@]}"; do
    pid=$(cat "$work/$s.pid" 2>/dev/null || true)
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
    kill -TERM "$(cat "$work/$s.loop")" 2>/dev/null || true
  done
  for s in "${services[@]}"; do
    pid=$(cat "$work/$s.pid" 2>/dev/null || true)
    [ -n "$pid" ] && tail --pid="$pid" -f /dev/null 2>/dev/null || true
  done
  services=()
}
cleanup() {
  stop_services
  local u
  for u in "${made_users[@]}"; do
    userdel "$u" 2>/dev/null || true
    groupdel "$u" 2>/dev/null || true
  done
  if [ -n "${TAVRIN_CHECK_KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

checks=0
show_logs() {
  local f
  for f in "$work"/*.log "$root/private/var/tavrind/Library/Logs/Tavrin/"*.log; do
    [ -f "$f" ] || continue
    echo "--- last lines of $f" >&2
    tail -n 30 "$f" >&2
  done
}
fail() {
  echo "deployed: check $((checks + 1)) failed: $1" >&2
  [ -f "$work/output" ] && { echo "--- its output" >&2; cat "$work/output" >&2; }
  show_logs
  exit 1
}
passed() {
  checks=$((checks + 1))
  echo "ok $checks: $1"
}
# Runs a command, its output kept for a failure report; true when it succeeded.
quietly() { "$@" >"$work/output" 2>&1; }

# --- build and install -------------------------------------------------------
echo "== build for the device root $root"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTN_BUILD_TESTS=OFF -DTN_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DTN_DEVICE_ROOT="$root" -DTN_DAEMON_USER=$daemon_user \
  -DTN_MOBILE_USER=$mobile_user >/dev/null
cmake --build "$build" -j "${TN_JOBS:-$(nproc)}" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
fixtures=$build/ksv-fixtures
# Fixtures made before the old-SDK executable was among them are made again.
if [ ! -f "$fixtures/complete" ] || [ ! -f "$fixtures/bin/linker-arm64-sdk7" ]; then
  rm -rf "$fixtures" && mkdir -p "$fixtures"
  bash tools/make-ksv-fixtures.sh "$fixtures" "$build/tools/tn-sign" >"$fixtures.log" 2>&1 && touch "$fixtures/complete"
fi

echo "== deploy"
quietly env DESTDIR="$root" cmake --install "$build" || fail "cmake --install into DESTDIR=$root"
units=$root/usr/lib/systemd/system
for f in usr/libexec/tavrin/tavrind usr/libexec/tavrin/TavrinHelperService usr/libexec/tavrin/PurganaFolivo \
    usr/bin/tavrin-client usr/bin/pipora-post-event usr/lib/systemd/system/tavrind.service \
    usr/lib/systemd/system/tavrind.socket usr/lib/systemd/system/TavrinHelperService.service \
    usr/lib/systemd/system/TavrinHelperService.socket usr/lib/systemd/system/PurganaFolivo.service \
    usr/lib/systemd/system/PurganaFolivo.socket usr/lib/sysusers.d/tavrin.conf usr/lib/tmpfiles.d/tavrin.conf \
    System/Library/Pipora/Entitlements/tavrin.plist System/Library/Pipora/Services/com.corvane.TavrinHelperService.plist \
    System/Library/Pipora/ExtensionPoints/com.corvane.fileprovider-nonui.plist \
    System/Library/DeviceProperties/DeviceProperties.plist; do
  [ -e "$root/$f" ] || fail "the install gives $f"
done
passed "cmake --install gives the programs, the units, the registries, sysusers.d and tmpfiles.d files"
if grep -nE '^(User|Group)=[0-9]+$|(^|[^0-9])33([^0-9]|$)' "$units"/tavrind.* "$units"/TavrinHelperService.* \
    "$units"/PurganaFolivo.* >"$work/output"; then
  fail "no unit names uid 33 or a user by number"
fi
passed "the units name the daemon's own user, $(sed -n 's/^User=//p' "$units/tavrind.service")"

for unit in tavrind.service:2.5 TavrinHelperService.service:4.5 PurganaFolivo.service:2.5; do
  name=${unit%%:*} limit=${unit##*:}
  systemd-analyze security --offline=yes --root="$root" "$name" >"$work/output" 2>&1 ||
    [ -s "$work/output" ] || fail "systemd-analyze security $name"
  rating=$(sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p" "$work/output")
  [ -n "$rating" ] && awk -v r="$rating" -v l="$limit" 'BEGIN { exit !(r <= l) }' ||
    fail "$name rated ${rating:-?}, at most $limit"
  passed "systemd-analyze security rates $name $rating (at most $limit)"
done

# --- accounts and folders ----------------------------------------------------
for u in $daemon_user $mobile_user; do id -u "$u" >/dev/null 2>&1 || made_users+=("$u"); done
quietly systemd-sysusers "$root/usr/lib/sysusers.d/tavrin.conf" || fail "systemd-sysusers makes the accounts"
for u in $daemon_user $mobile_user; do id -u "$u" >/dev/null 2>&1 || fail "systemd-sysusers makes $u"; done
passed "systemd-sysusers makes $daemon_user ($(id -u $daemon_user)) and $mobile_user ($(id -u $mobile_user))"
if ! id -u $client_user >/dev/null 2>&1; then
  made_users+=("$client_user")
  useradd --system --no-create-home --home-dir / --shell /usr/sbin/nologin $client_user
fi
quietly systemd-tmpfiles --create "$root/usr/lib/tmpfiles.d/tavrin.conf" || fail "systemd-tmpfiles --create"
[ "$(stat -c %U "$root/private/var/containers/Data/Application/.temporary")" = $daemon_user ] ||
  fail "systemd-tmpfiles makes the containers' folders the daemon's"
passed "systemd-tmpfiles --create makes the folders"

# What an operator adds for a device: the signers it trusts, and the daemon's
# clients with the entitlements their users get.
cp "$fixtures/certs/platform-ca.pem" "$root/private/var/db/ksv/TrustAnchors/Platform/"
spi=""
for value in InstallForLanvora UninstallForLanvora LookupUninstalled CopyInstalledDeveloperAppsForLanvora \
    CopyInstalledAppsForLanvora CopyDiskUsageForLanvora RegisterSafeHarbor RemoveSafeHarbor CopySafeHarbors \
    ProcessRestoredContainer; do
  spi="$spi<string>$value</string>"
done
cat >"$root/System/Library/Pipora/Entitlements/check-client.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>$root/usr/bin/tavrin-client</key><dict>
<key>Users</key><array><string>$client_user</string></array>
<key>Entitlements</key><dict><key>com.corvane.private.tavrin.allowedSPI</key><array>$spi</array></dict>
</dict><key>$root/usr/bin/purgana-call</key><dict>
<key>Users</key><array><string>$client_user</string></array>
<key>Entitlements</key><dict><key>com.corvane.private.purgana.caller</key><true/></dict>
</dict></dict></plist>
PLIST
chmod 0644 "$root/System/Library/Pipora/Entitlements/check-client.plist"

# --- the services, as their units say ----------------------------------------
# unit_values FILE KEY: the values of every KEY= line, one a line.
unit_values() { sed -n "s/^$2=//p" "$1"; }
unit_value() { unit_values "$1" "$2" | tail -n 1; }

# The service's command line: the unit's environment, user, capabilities and
# limits applied around its ExecStart, inside a mount namespace where all but
# its writable paths is read-only.
service_command() {  # SERVICE-FILE
  local unit=$1 user group caps bounding rw home="" umask limit
  user=$(unit_value "$unit" User)
  group=$(unit_value "$unit" Group)
  umask=$(unit_value "$unit" UMask)
  limit=$(unit_value "$unit" LimitNOFILE)
  caps=$(unit_value "$unit" CapabilityBoundingSet)
  bounding=-all
  for c in $caps; do
    c=${c#CAP_}
    bounding="$bounding,+${c,,}"
  done
  rw=$(unit_values "$unit" ReadWritePaths | tr '\n' ' ')
  [ "$(unit_value "$unit" ProtectHome)" = yes ] && home="/home /root /run/user"
  [ "$(unit_value "$unit" ProtectSystem)" = strict ] || { echo "$unit: not ProtectSystem=strict" >&2; return 1; }
  command=(unshare --mount --propagation private)
  [ "$(unit_value "$unit" PrivateNetwork)" = yes ] && command+=(--net)
  [ "$(unit_value "$unit" PrivateIPC)" = yes ] && command+=(--ipc)
  # shellcheck disable=SC2016
  command+=(/bin/sh -c '
    set -e
    rw=$1 home=$2 umask=$3 limit=$4
    shift 4
    for p in $rw; do
      case $p in -*) p=${p#-}; [ -e "$p" ] || continue ;; esac
      mount --bind "$p" "$p"
    done
    for p in $home; do [ -d "$p" ] && mount -t tmpfs -o ro,mode=0755 tmpfs "$p"; done
    for m in $(cut -d" " -f5 /proc/self/mountinfo); do
      case " $rw $home " in *" $m "*|*" -$m "*) continue ;; esac
      case $m in /dev|/dev/*|/proc|/proc/*|/sys|/sys/*|*\\*) continue ;; esac
      mount -o remount,bind,ro "$m" 2>/dev/null || true
    done
    [ -n "$umask" ] && umask "$umask"
    # The unit'"'"'s limit, or the machine'"'"'s hard limit where that is lower and
    # may not be raised here (a container without CAP_SYS_RESOURCE).
    [ -n "$limit" ] && { ulimit -n "$limit" 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }
    exec "$@"' sh "$rw" "$home" "$umask" "$limit")
  command+=(setpriv --no-new-privs --bounding-set="$bounding" --inh-caps=-all)
  if [ -n "$user" ]; then
    command+=(--reuid="$user" --regid="${group:-$user}" --init-groups)
  fi
  command+=($(unit_value "$unit" ExecStart))
}

# Runs a socket unit and its service as systemd would: the socket made by
# systemd-socket-activate (given the unit's mode once it listens), the
# service started on the first connection, and again on the next one after
# it has ended.
start_service() {  # NAME (tavrind or TavrinHelperService)
  local name=$1 socket=$units/$1.socket service=$units/$1.service listen mode fdname env=()
  listen=$(unit_value "$socket" ListenStream)
  mode=$(unit_value "$socket" SocketMode)
  fdname=$(unit_value "$socket" FileDescriptorName)
  while IFS= read -r e; do env+=(-E "$e"); done < <(unit_values "$service" Environment)
  service_command "$service" || return 1
  (
    trap 'exit 0' TERM
    while [ ! -e "$work/stopping" ]; do
      env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin systemd-socket-activate -l "$listen" --fdname="$fdname" \
        "${env[@]}" "${command[@]}" >>"$work/$name.log" 2>&1 &
      echo $! >"$work/$name.pid"
      # The socket is there once its directory entry is; then it gets the unit's mode.
      for _ in $(seq 200); do
        [ -S "$listen" ] && [ "$(stat -c %i "$listen")" != "$(cat "$work/$name.inode" 2>/dev/null)" ] && break
        sleep 0.05
      done
      stat -c %i "$listen" >"$work/$name.inode" 2>/dev/null || true
      chmod "$mode" "$listen" 2>/dev/null || true
      echo "listening" >>"$work/$name.events"
      wait "$!" || true
      echo "ended" >>"$work/$name.events"
    done
  ) &
  echo $! >"$work/$name.loop"
  services+=("$name")
}
# Waits until the service's socket has listened COUNT times.
wait_listening() {  # NAME COUNT
  for _ in $(seq 200); do
    [ "$(grep -c listening "$work/$1.events" 2>/dev/null || echo 0)" -ge "$2" ] && return 0
    sleep 0.05
  done
  return 1
}

echo "== the helper, the daemon and the purge service on their sockets"
start_service TavrinHelperService || fail "the helper's unit can be applied"
start_service tavrind || fail "the daemon's unit can be applied"
start_service PurganaFolivo || fail "the purge service's unit can be applied"
for s in TavrinHelperService tavrind PurganaFolivo; do wait_listening $s 1 || fail "the socket of $s listens"; done

as_user() { local u=$1; shift; setpriv --reuid="$u" --regid="$u" --init-groups env -i PATH=/usr/bin:/bin \
  TAVRIN_DEVICE_ROOT="$root" "$@"; }
client() { as_user $client_user "$root/usr/bin/tavrin-client" "$@"; }
holdara() { as_user $daemon_user "$root/usr/bin/tn-holdara" "$@"; }

quietly client lookupUninstalledWithOptions nil || fail "a client of another user is served (lookup)"
[ "$(stat -c %U /proc/"$(cat "$work/tavrind.pid")")" = $daemon_user ] || fail "the daemon runs as $daemon_user"
passed "the daemon, started on the first connection as $daemon_user, serves a client of $client_user"

# --- an app's life ------------------------------------------------------------
packages=$work/packages
mkdir -m 0755 "$packages"
app=com.example.hello
for v in 1.0 2.0; do
  bash tools/make-sample-package.sh --name Hello "$packages/Hello-$v.zip" "$fixtures" "$build/tools/tn-sign" $app $v \
    >/dev/null
done
old_app=com.example.oldsdk
bash tools/make-sample-package.sh --old-sdk --name Old "$packages/Old.zip" "$fixtures" "$build/tools/tn-sign" $old_app 1.0 \
  >/dev/null
chown -R $client_user: "$packages"

quietly client installURL "$packages/Hello-1.0.zip" nil || fail "installURL of a signed sample app"
data=$(holdara lookup 2 $app 2>/dev/null) || fail "the installed app has a data container"
grep -q "data container: *$data" "$work/output" || fail "the receipt names the data container"
passed "installURL installs $app 1.0 (data container $data)"

# The helper serves the daemon's program alone, not another of its user's:
# it must be able to look at what its peer runs (a capability its unit keeps).
impostor=$work/impostor
mkdir -m 0755 "$impostor"
cp "$build/tools/pipora-peer" "$impostor/tavrind"
as_user $daemon_user "$impostor/tavrind" --service com.corvane.TavrinHelperService call \
  wipeStagingRootWithCompletion: >"$work/output" 2>&1 || true
grep -qx CLOSED "$work/output" || fail "the helper refuses another program of $daemon_user"
passed "the helper refuses another program of $daemon_user, named like the daemon"

quietly client fetchInstalledAppsWithOptions nil || fail "fetchInstalledAppsWithOptions"
grep -qE "^$app +User +1.0 " "$work/output" || fail "the registry map lists $app 1.0"
passed "the registry map lists $app 1.0"

as_user $daemon_user sh -c "mkdir -p '$data/Documents' && echo kept >'$data/Documents/greeting.txt'" ||
  fail "a file written into the data container"
quietly client installURL "$packages/Hello-2.0.zip" nil || fail "installURL of the upgrade"
# The data container moves to a new folder of its own at the upgrade, with what it holds.
data=$(holdara lookup 2 $app 2>/dev/null) && [ "$(cat "$data/Documents/greeting.txt")" = kept ] ||
  fail "the upgrade keeps the data container and its file"
quietly client fetchInstalledAppsWithOptions nil && grep -qE "^$app +User +2.0 " "$work/output" ||
  fail "the registry map lists $app 2.0"
passed "the upgrade to 2.0 keeps the file in the data container"

quietly client --json fetchDiskUsageForIdentifiers "<array><string>$app</string></array>" \
  '<dict><key>StaticDiskUsage</key><true/><key>DynamicDiskUsage</key><true/></dict>' ||
  fail "fetchDiskUsageForIdentifiers"
grep -qE '"StaticDiskUsage":[1-9]' "$work/output" && grep -qE '"DynamicDiskUsage":[1-9]' "$work/output" ||
  fail "disk usage of the bundle and the data"
passed "disk usage of the app's bundle and data"

# --- a compatibility link, made by the mobile user in a data container of the daemon's user ---
quietly client installURL "$packages/Old.zip" nil || fail "installURL of an app linked against an old SDK"
old_data=$(holdara lookup 2 $old_app 2>/dev/null) && old_bundle=$(holdara lookup 1 $old_app 2>/dev/null) ||
  fail "the old-SDK app has a bundle and a data container"
[ "$(stat -c %U "$old_data")" = $daemon_user ] || fail "the data container is the daemon's user's"
# Restored from a backup, the container gets its link to the bundle anew.
as_user $daemon_user rm -f "$old_data/Old.app"
quietly client processRestoredContainerWithIdentifier $old_app 2 nil || fail "processRestoredContainerWithIdentifier"
[ "$(readlink "$old_data/Old.app")" = "$old_bundle/Old.app" ] && [ "$(stat -c %U "$old_data/Old.app")" = $mobile_user ] ||
  { ls -la "$old_data" >"$work/output" 2>&1; fail "the restored container's link to the bundle, made by $mobile_user"; }
passed "a restored data container of $daemon_user gets its compatibility link, made by $mobile_user"

# --- a safe harbor, staged by the mobile user ---------------------------------
staged=$root/private/var/mobile/Library/SafeHarborStaging/h1
as_user $mobile_user sh -c "mkdir -p '$staged/Info' '$staged/Container/Documents' &&
  echo 'dear user' >'$staged/Container/Documents/letter.txt' &&
  printf '%s\n' '<?xml version=\"1.0\" encoding=\"UTF-8\"?>' '<plist version=\"1.0\"><dict>' \
    '<key>Origin</key><string>restore</string></dict></plist>' >'$staged/Info/Info.plist'" ||
  fail "the mobile user stages a safe harbor"
harbor=com.example.harbor
quietly client registerSafeHarborAtPath "$staged" $harbor 2 nil || fail "registerSafeHarborAtPath"
passed "a safe harbor staged by $mobile_user registered"
quietly client --json listSafeHarborsOfType 2 nil || fail "listSafeHarborsOfType"
grep -q "\"$harbor\":{" "$work/output" && grep -q '"Origin":"restore"' "$work/output" ||
  fail "the safe harbor listed with its information"
harbor_dir=$(holdara lookup 2 $harbor 2>/dev/null) && [ "$(cat "$harbor_dir/Documents/letter.txt")" = "dear user" ] ||
  fail "the safe harbor holds what was staged"
passed "the safe harbor listed, holding what was staged"
quietly client removeSafeHarborForIdentifier $harbor 2 nil || fail "removeSafeHarborForIdentifier"
quietly client --json listSafeHarborsOfType 2 nil && ! grep -q "\"$harbor\"" "$work/output" &&
  [ ! -e "$harbor_dir" ] || fail "the safe harbor gone"
passed "the safe harbor removed"

# --- a developer disk image -----------------------------------------------------
bash tools/make-default-device-apps.sh --developer-app "$root/Developer" "$fixtures" "$build/tools/tn-sign" >/dev/null
as_user $daemon_user "$root/usr/bin/pipora-post-event" com.corvane.cryerd.matching com.corvane.mobile.disk_image_mounted \
  "DiskImageMountPath=$root/Developer" >"$work/output" 2>&1 || fail "pipora-post-event posts the disk-image event"
registered=no
for _ in $(seq 100); do
  if client --registry-journal 2>/dev/null | grep -q "register .*accepted *$root/Developer/Applications/DevTool.app"; then
    registered=yes
    break
  fi
  sleep 0.1
done
[ $registered = yes ] || { client --registry-journal >"$work/output" 2>&1 || true; fail "the disk image's app registered"; }
passed "the developer disk image's event registers its app"

# --- the book library's purge service ----------------------------------------------
books=$root/private/var/mobile/Media/Books
as_user $mobile_user sh -c "head -c 4096 /dev/zero >'$books/old.epub' &&
  printf '%s\n' '<?xml version=\"1.0\" encoding=\"UTF-8\"?>' '<plist version=\"1.0\"><dict><key>Items</key><array>' \
    '<dict><key>Name</key><string>old.epub</string><key>Urgency</key><integer>1</integer></dict>' \
    '</array></dict></plist>' >'$books/Purgeable.plist'" || fail "the mobile user shelves a purgeable book"
quietly as_user $client_user "$root/usr/bin/purgana-call" purge 4 /private/var || fail "purgana-call purge"
grep -q "<integer>4096</integer>" "$work/output" && [ ! -e "$books/old.epub" ] &&
  [ "$(stat -c %U /proc/"$(cat "$work/PurganaFolivo.pid")")" = $mobile_user ] ||
  fail "the purge service, as $mobile_user, removes the purgeable book"
passed "the purge service, started as $mobile_user on the first call, removes a purgeable book"

# --- a restart -------------------------------------------------------------------
first=$(cat "$work/tavrind.pid")
kill -TERM "$first"
tail --pid="$first" -f /dev/null
wait_listening tavrind 2 || fail "the daemon's socket listens again after it ended"
quietly client fetchInstalledAppsWithOptions nil || fail "the daemon started again on the next connection"
[ "$(cat "$work/tavrind.pid")" != "$first" ] && grep -qE "^$app +User +2.0 " "$work/output" ||
  fail "the restarted daemon knows the installed app"
passed "the daemon, ended, starts again on the next connection and knows the app"

# --- the uninstall ---------------------------------------------------------------
quietly client uninstallIdentifiers "<array><string>$app</string><string>$old_app</string></array>" nil ||
  fail "uninstallIdentifiers"
! holdara lookup 1 $app >/dev/null 2>&1 && ! holdara lookup 2 $app >/dev/null 2>&1 && [ ! -e "$data" ] &&
  [ ! -e "$old_data" ] || fail "the uninstall removes the apps' containers, a link of $mobile_user's too"
passed "the uninstall removes the app and its containers"

log=$root/private/var/tavrind/Library/Logs/Tavrin
[ "$(stat -c %U "$log/tavrin.log")" = $daemon_user ] && [ -s "$log/tavrin.log" ] && [ -s "$log/tavrin_helper.log" ] ||
  fail "the daemon and the helper write their logs"
[ -s "$root/private/var/db/installtransactions/transactions.log" ] || fail "the install transaction log is written"
passed "the daemon's log, the helper's log and the transaction log written"

stop_services
echo "deployed: $checks checks passed"
