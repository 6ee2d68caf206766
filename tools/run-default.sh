#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs the system's main job on
# its embedded default: a device root folder in the checkout (./device-root).
# It starts tavrind there, has the client tool make requests of it (a lookup
# of the uninstalled apps, the registry map, the install of a sample app
# package made by tools/make-sample-package.sh, with its receipt and
# containers, its upgrade keeping a file in its data container, then its
# uninstall, with its containers shown after), mounts a developer disk
# image (a folder and the platform event), shows what the application
# registry was told and the image's apps, and stops the daemon again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-default -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTN_BUILD_TESTS=OFF -DTN_BUILD_BENCH=OFF >/dev/null
cmake --build build-default -j "$(nproc)"
root=$PWD/device-root
export TAVRIN_DEVICE_ROOT=$root
mkdir -p "$root/System/Library/DeviceProperties"
props=$root/System/Library/DeviceProperties/DeviceProperties.plist
[ -f "$props" ] || cp tools/default-device-properties.plist "$props"
version=$root/System/Library/SystemVersion.plist
[ -f "$version" ] || cp tools/default-system-version.plist "$version"
echo "== device properties of the embedded default ($props), read back through the binary codec"
./build-default/tools/tn-plist convert binary "$props" "$root/DeviceProperties.bplist"
./build-default/tools/tn-plist print "$root/DeviceProperties.bplist"

echo "== tavrind on the embedded default"
# Here everything runs as the user who runs this script: the daemon, the
# helper it starts on demand and the client. The helper serves only the
# daemon's user (its own system user when deployed), so here the daemon's
# user is this one.
me=$(id -u)
if [ "$me" -ne 0 ]; then
  export TAVRIN_DAEMON_UID=$me TAVRIN_DAEMON_GID=$(id -g)
fi
# The client tool's entitlements, as the platform's registry would give them
# to a signed test client: every operation of the protocol, for the user who
# runs this script.
client=$(readlink -f build-default/tools/tavrin-client)
registry=$root/System/Library/Pipora/Entitlements
mkdir -p "$registry"
chmod 0755 "$root" "$root/System" "$root/System/Library" "$root/System/Library/Pipora" "$registry"
spi=""
for value in InstallForLanvora InstallForDataMigrator InstallLocalProvisioned UninstallForLanvora \
    LookupUninstalled ClearUninstalled CopyInstalledDeveloperAppsForLanvora CopyInstalledAppsForLanvora \
    EnumerateInstalledAppsForLanvora CopyDiskUsageForLanvora ProcessRestoredContainer RegisterSafeHarbor \
    RemoveSafeHarbor CopySafeHarbors DataMigratorUpdateDataProtection SnapshotGMApp UnitTestRunner; do
  spi="$spi<string>$value</string>"
done
cat > "$registry/tavrin-client.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>$client</key><dict>
<key>Users</key><array><integer>$me</integer></array>
<key>Entitlements</key><dict>
<key>com.corvane.private.tavrin.allowedSPI</key><array>$spi</array>
</dict></dict></dict></plist>
PLIST
chmod 0644 "$registry/tavrin-client.plist"

# The helper: started on demand by the service layer from its registry entry,
# open to tavrind (this program, run by the daemon's user) through the helper
# entitlement.
helper=$(readlink -f build-default/helper/TavrinHelperService)
daemon_program=$(readlink -f build-default/daemon/tavrind)
cat > "$registry/tavrind.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>$daemon_program</key><dict>
<key>Users</key><array><integer>$me</integer></array>
<key>Entitlements</key><dict>
<key>com.corvane.private.TavrinHelperService.allowed</key><true/>
</dict></dict></dict></plist>
PLIST
chmod 0644 "$registry/tavrind.plist"
services=$root/System/Library/Pipora/Services
mkdir -p "$services"
chmod 0755 "$services"
cat > "$services/com.corvane.TavrinHelperService.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Program</key><string>$helper</string></dict></plist>
PLIST
chmod 0644 "$services/com.corvane.TavrinHelperService.plist"
# The book library's purge service, started on demand when build-default/tools/purgana-call
# calls it; the caller tool holds the caller entitlement for the user who runs this script.
purge_service=$(readlink -f build-default/purge/PurganaFolivo)
cat > "$services/com.corvane.mobile.purgana_folivo.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Program</key><string>$purge_service</string></dict></plist>
PLIST
chmod 0644 "$services/com.corvane.mobile.purgana_folivo.plist"
purge_caller=$(readlink -f build-default/tools/purgana-call)
cat > "$registry/purgana-call.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>$purge_caller</key><dict>
<key>Users</key><array><integer>$me</integer></array>
<key>Entitlements</key><dict>
<key>com.corvane.private.purgana.caller</key><true/>
</dict></dict></dict></plist>
PLIST
chmod 0644 "$registry/purgana-call.plist"
# The SDK's table of app-extension points, read when app extensions are checked.
python3 tools/make-extension-points.py "$root/System/Library/Pipora/ExtensionPoints"
# Built-in apps, frameworks and one installed app, made from the code-signing
# fixtures (built once into build-default/ksv-fixtures).
fixtures=$PWD/build-default/ksv-fixtures
if [ ! -f "$fixtures/complete" ]; then
  rm -rf "$fixtures" && mkdir -p "$fixtures"
  bash tools/make-ksv-fixtures.sh "$fixtures" build-default/tools/tn-sign >"$fixtures.log" 2>&1 && touch "$fixtures/complete"
fi
bash tools/make-default-device-apps.sh "$root" "$fixtures" build-default/tools/tn-sign build-default/tools/tn-holdara
# The developer disk image comes later, while the daemon runs; the
# application registry (its stand-in's store) starts empty for each run.
rm -rf "$root/Developer" "$root/private/var/tavrind/Library/Lanvora"

# The daemon says it listens by writing to the ready pipe; waiting on it
# avoids racing its start.
ready=$(mktemp -u "${TMPDIR:-/tmp}/tavrind-ready.XXXXXX")
mkfifo -m 0600 "$ready"
# The helper hands staged packages to the daemon's user: the user running this.
export TAVRIN_DAEMON_UID=$(id -u) TAVRIN_DAEMON_GID=$(id -g)
PIPORA_SERVICE_NAME=com.corvane.mobile.tavrind PIPORA_READY_FD=3 ./build-default/daemon/tavrind 3>"$ready" &
daemon=$!
if ! read -r -n 1 _ <"$ready"; then
  rm -f "$ready"
  wait "$daemon" || true
  echo "tavrind did not start" >&2
  exit 1
fi
rm -f "$ready"
echo "tavrind (pid $daemon) listens on com.corvane.mobile.tavrind"

echo "== tavrin-client lookupUninstalledWithOptions nil"
status=0
./build-default/tools/tavrin-client lookupUninstalledWithOptions nil || status=$?
echo "(client exit status $status: 0 reply, 1 reply with an error, 2 no connection)"

echo "== tavrin-client fetchInstalledAppsWithOptions nil (the registry map as a table; --json or --xml for all of it)"
fetch_status=0
./build-default/tools/tavrin-client fetchInstalledAppsWithOptions nil || fetch_status=$?
echo "(client exit status $fetch_status)"

# The sample package: Hello.app with one app extension, signed by the
# fixture platform certificate (which the device trusts), zipped with a
# "Payload" folder, made by the project's own tools.
sample_id=com.example.hello
packages=$root/packages
rm -rf "$packages"
mkdir -p "$packages"
bash tools/make-sample-package.sh --name Hello "$packages/Hello-1.0.zip" "$fixtures" build-default/tools/tn-sign \
  "$sample_id" 1.0
bash tools/make-sample-package.sh --name Hello "$packages/Hello-2.0.zip" "$fixtures" build-default/tools/tn-sign \
  "$sample_id" 2.0
holdara=./build-default/tools/tn-holdara
show_containers() {
  for class in 1 2; do
    path=$("$holdara" lookup "$class" "$sample_id" 2>/dev/null) || path="(none)"
    echo "  class $class container of $sample_id: $path"
  done
  path=$("$holdara" lookup 4 "$sample_id.extension" 2>/dev/null) || path="(none)"
  echo "  class 4 container of $sample_id.extension: $path"
}
# A run that was stopped half-way may have left the app installed.
./build-default/tools/tavrin-client uninstallIdentifiers "<array><string>$sample_id</string></array>" nil \
  >/dev/null 2>&1 || true

echo "== tavrin-client installURL $packages/Hello-1.0.zip nil"
install_status=0
./build-default/tools/tavrin-client installURL "$packages/Hello-1.0.zip" nil || install_status=$?
echo "(client exit status $install_status)"
echo "== the sample app's containers"
show_containers
data=$("$holdara" lookup 2 "$sample_id" 2>/dev/null) || data=""
if [ -n "$data" ]; then
  mkdir -p "$data/Documents"
  echo "written by Hello 1.0 at $(date -u +%FT%TZ)" >"$data/Documents/greeting.txt"
  echo "== wrote $data/Documents/greeting.txt: $(cat "$data/Documents/greeting.txt")"
fi

echo "== tavrin-client installURL $packages/Hello-2.0.zip nil (the upgrade)"
upgrade_status=0
./build-default/tools/tavrin-client installURL "$packages/Hello-2.0.zip" nil || upgrade_status=$?
echo "(client exit status $upgrade_status)"
echo "== the sample app's containers after the upgrade"
show_containers
data=$("$holdara" lookup 2 "$sample_id" 2>/dev/null) || data=""
greeting="(missing)"
[ -n "$data" ] && [ -f "$data/Documents/greeting.txt" ] && greeting=$(cat "$data/Documents/greeting.txt")
echo "== the data kept across the upgrade: $data/Documents/greeting.txt: $greeting"
data_kept=no
[ "$greeting" != "(missing)" ] && data_kept=yes

echo "== tavrin-client uninstallIdentifiers <array><string>$sample_id</string></array> nil"
uninstall_status=0
./build-default/tools/tavrin-client uninstallIdentifiers "<array><string>$sample_id</string></array>" nil ||
  uninstall_status=$?
echo "(client exit status $uninstall_status)"
echo "== the sample app's containers after the uninstall"
show_containers

echo "== a developer disk image mounted at $root/Developer (the platform event posted by pipora-post-event)"
bash tools/make-default-device-apps.sh --developer-app "$root/Developer" "$fixtures" build-default/tools/tn-sign
./build-default/tools/pipora-post-event com.corvane.cryerd.matching com.corvane.mobile.disk_image_mounted \
  "DiskImageMountPath=$root/Developer"
# The registry hears of the app a moment later, from the tracker's own queue.
registered=no
for _ in $(seq 100); do
  if ./build-default/tools/tavrin-client --registry-journal | grep -q "register .*accepted *$root/Developer/Applications/DevTool.app"; then
    registered=yes
    break
  fi
  sleep 0.1
done
echo "== tavrin-client --registry-journal (what the application registry was told)"
./build-default/tools/tavrin-client --registry-journal
[ "$registered" = yes ] || echo "(DevTool.app not registered within ten seconds)"
echo "== tavrin-client fetchInstalledDeveloperAppsWithMountPath $root/Developer"
dev_status=0
./build-default/tools/tavrin-client fetchInstalledDeveloperAppsWithMountPath "$root/Developer" || dev_status=$?
echo "(client exit status $dev_status)"

kill -TERM "$daemon"
daemon_status=0
wait "$daemon" || daemon_status=$?
echo "tavrind stopped (exit status $daemon_status)"
# The helper it started on demand goes with it.
pkill -TERM -f "^$helper" 2>/dev/null || true
log=$root/private/var/tavrind/Library/Logs/Tavrin/tavrin.log
echo "== last lines of $log"
tail -n 5 "$log" || true
helper_log=$root/private/var/tavrind/Library/Logs/Tavrin/tavrin_helper.log
if [ -f "$helper_log" ]; then
  echo "== last lines of $helper_log"
  tail -n 5 "$helper_log"
fi
[ "$status" -le 1 ] && [ "$fetch_status" -eq 0 ] && [ "$install_status" -eq 0 ] && [ "$upgrade_status" -eq 0 ] &&
  [ "$data_kept" = yes ] && [ "$uninstall_status" -eq 0 ] && [ "$dev_status" -eq 0 ] && [ "$daemon_status" -eq 0 ]
