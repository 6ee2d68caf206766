#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs the system's main job on
# its embedded default: a device root folder in the checkout (./device-root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTN_BUILD_TESTS=OFF -DTN_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)"
root=$PWD/device-root
export TAVRIN_DEVICE_ROOT=$root
mkdir -p "$root/System/Library/DeviceProperties"
props=$root/System/Library/DeviceProperties/DeviceProperties.plist
[ -f "$props" ] || cp tools/default-device-properties.plist "$props"
echo "== device properties of the embedded default ($props), read back through the binary codec"
./build/tools/tn-plist convert binary "$props" "$root/DeviceProperties.bplist"
./build/tools/tn-plist print "$root/DeviceProperties.bplist"
