#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the fixtures need
# (only those that are missing).
set -euo pipefail
packages=(build-essential cmake pkg-config clang lld llvm libclang-rt-14-dev
  libssl-dev libbz2-dev libarchive-dev libacl1-dev libpugixml-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev python3 zip unzip libarchive-tools bsdiff acl attr openssl time
  systemd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo_cmd env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
