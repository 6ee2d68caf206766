#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs the system's main job on
# its embedded default: a device root folder in the checkout (./device-root).
# It starts tavrind there (tools/default-daemon.sh start), has the client
# tool make requests of it (a lookup of the uninstalled apps, the registry
# map, the install of a sample app package made by
# tools/make-sample-package.sh, with its receipt and containers, its upgrade
# keeping a file in its data container, then its uninstall, with its
# containers shown after), mounts a developer disk image (a folder and the
# platform event), shows what the application registry was told and the
# image's apps, and stops the daemon again (tools/default-daemon.sh stop).
# The screen shows what the client says; the programs' logs are files (their
# last lines are shown when a step fails). Run it as root; TN_JOBS=N builds
# with N jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  cat >&2 <<'EOF'
run-default.sh: run this as root (sudo bash tools/run-default.sh). It installs
the Debian packages it needs with apt-get, and the embedded default needs root
to trust its test certificate authorities (the signature library trusts only
folders that root owns and no one else may write, so as another user every
install is refused) and to run the helper, which works as the mobile user and
so must change users.
EOF
  exit 77
fi
bash tools/install-deps.sh
jobs=${TN_JOBS:-$(nproc)}
echo "== building in build-default/ with $jobs jobs (TN_JOBS=N for fewer; its output in build-default/build.log)"
mkdir -p build-default
if ! { cmake -S . -B build-default -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTN_BUILD_TESTS=OFF -DTN_BUILD_BENCH=OFF &&
    cmake --build build-default -j "$jobs"; } >build-default/build.log 2>&1; then
  tail -n 40 build-default/build.log >&2
  echo "run-default.sh: the build failed (build-default/build.log)" >&2
  exit 1
fi
# ./device-root, or where tools/default-daemon.sh says when the checkout is
# closed to other users.
root=$(bash tools/default-daemon.sh root)
export TAVRIN_DEVICE_ROOT=$root
logs=$root/private/var/tavrind/Library/Logs/Tavrin
# A daemon left running by an earlier run, or started by hand, makes way for
# the one just built.
bash tools/default-daemon.sh stop >/dev/null
mkdir -p "$root/System/Library/DeviceProperties"
props=$root/System/Library/DeviceProperties/DeviceProperties.plist
[ -f "$props" ] || cp tools/default-device-properties.plist "$props"
version=$root/System/Library/SystemVersion.plist
[ -f "$version" ] || cp tools/default-system-version.plist "$version"
echo "== device properties of the embedded default ($props), read back through the binary codec"
./build-default/tools/tn-plist convert binary "$props" "$root/DeviceProperties.bplist"
./build-default/tools/tn-plist print "$root/DeviceProperties.bplist"

echo "== the embedded default's device"
# Built-in apps, frameworks and one installed app, made from the code-signing
# fixtures (built once into build-default/ksv-fixtures, and kept: packages
# signed after one run are trusted after the next).
fixtures=$PWD/build-default/ksv-fixtures
# Fixtures made before the old-SDK executable was among them are made again.
if [ ! -f "$fixtures/complete" ] || [ ! -f "$fixtures/bin/linker-arm64-sdk7" ]; then
  rm -rf "$fixtures" && mkdir -p "$fixtures"
  if ! bash tools/make-ksv-fixtures.sh "$fixtures" build-default/tools/tn-sign >"$fixtures.log" 2>&1; then
    tail -n 20 "$fixtures.log" >&2
    echo "run-default.sh: the code-signing fixtures could not be made ($fixtures.log)" >&2
    exit 1
  fi
  touch "$fixtures/complete"
fi
bash tools/make-default-device-apps.sh "$root" "$fixtures" build-default/tools/tn-sign build-default/tools/tn-holdara
# The developer disk image comes later, while the daemon runs; the
# application registry (its stand-in's store) starts empty for each run.
rm -rf "$root/Developer" "$root/private/var/tavrind/Library/Lanvora"

echo "== tavrind on the embedded default (bash tools/default-daemon.sh start)"
# The daemon and the helper it starts on demand run as root; the helper does
# the mobile user's work as _tavrin-mobile; the client tool is entitled for root.
bash tools/default-daemon.sh start

echo "== tavrin-client lookupUninstalledWithOptions nil"
status=0
./build-default/tools/tavrin-client lookupUninstalledWithOptions nil || status=$?
echo "(client exit status $status)"

echo "== tavrin-client fetchInstalledAppsWithOptions nil (the registry map as a table; --json or --xml for all of it)"
fetch_status=0
./build-default/tools/tavrin-client fetchInstalledAppsWithOptions nil || fetch_status=$?
echo "(client exit status $fetch_status)"

# The sample package: Hello.app with one app extension and a wearable app,
# signed by the fixture platform certificate (which the device trusts),
# zipped with a "Payload" folder, made by the project's own tools. They stay
# in device-root/packages/ for the README's examples.
sample_id=com.example.hello
packages=$root/packages
rm -rf "$packages"
mkdir -p "$packages"
for v in 1.0 2.0; do
  bash tools/make-sample-package.sh --wearable --name Hello "$packages/Hello-$v.zip" "$fixtures" \
    build-default/tools/tn-sign "$sample_id" "$v"
done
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
if "$holdara" lookup 1 "$sample_id" >/dev/null 2>&1; then
  echo "== removing $sample_id, left installed by an earlier run"
  ./build-default/tools/tavrin-client uninstall "$sample_id" >/dev/null
fi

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

daemon_status=0
bash tools/default-daemon.sh stop || daemon_status=$?
ok=no
[ "$status" -le 1 ] && [ "$fetch_status" -eq 0 ] && [ "$install_status" -eq 0 ] && [ "$upgrade_status" -eq 0 ] &&
  [ "$data_kept" = yes ] && [ "$uninstall_status" -eq 0 ] && [ "$dev_status" -eq 0 ] && [ "$daemon_status" -eq 0 ] &&
  ok=yes
echo "== the programs' logs: $logs/tavrin.log (the daemon), tavrin_helper.log (the helper), tavrind.out"
if [ $ok = no ]; then
  for f in "$logs/tavrin.log" "$logs/tavrin_helper.log"; do
    [ -f "$f" ] && { echo "--- last lines of $f"; tail -n 10 "$f"; }
  done
  echo "run-default.sh: a step above failed" >&2
  exit 1
fi
