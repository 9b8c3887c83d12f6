#!/usr/bin/env bash
# Installs the Debian packages the build, the tools and the tests need, when any is missing.
# As root it runs apt-get; otherwise it prints the exact command and fails.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libmxml-dev libfreetype-dev libpng-dev libsodium-dev fonts-dejavu-core fonts-dejavu-extra
  dash busybox-static
  clang libclang-rt-14-dev
  python3
  nlohmann-json3-dev libsimdjson-dev
)
# python3 runs the VM scenarios, which CMake registers only when it finds it. nlohmann-json3-dev writes
# devsim check's answers; it is header-only and Multi-Arch: foreign, so the armhf build uses it too.
# libsimdjson-dev reads the fleet file's lines; its headers cannot be installed for armhf beside the
# host's, so the armhf build reads them with nlohmann-json3-dev instead. tests/bench/fleet_bench.sh
# (run by hand) also wants jq and time.
# Extra packages a caller asks for (the cross build, the device tier) follow.
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt run (a second script, an unattended upgrade) may hold the lock for a while.
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
