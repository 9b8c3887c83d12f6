#!/usr/bin/env bash
# Builds the Debian packages (cpack -G DEB) into build/debs/:
#   upgrader-tools, upgrader-libs, upgrader-libs-dev   from a Release host build (build/package, /usr)
#   upgrader-device, upgrader-device-libs              from the armhf device build, when given:
#                                                      --device BUILD (scripts/cross.sh makes build/armhf)
set -euo pipefail
cd "$(dirname "$0")/.."

device_build=
while [ $# -gt 0 ]; do
  case $1 in
    --device) device_build=$2; shift 2 ;;
    *) echo "usage: scripts/package.sh [--device BUILD]" >&2; exit 2 ;;
  esac
done

# dpkg-shlibdeps (dpkg-dev) reads the Depends from the programs; CPack finds them with file.
bash scripts/deps.sh dpkg-dev file
jobs=$(nproc)

pack() { # BUILD
  rm -f "$1"/*.deb
  (cd "$1" && cpack -G DEB >/dev/null)
  cp "$1"/*.deb build/debs/
}

echo "== packages: host tools and libraries (build/package)"
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DUPGRADER_TESTS=OFF -DUPGRADER_BENCHMARKS=OFF >/dev/null
cmake --build build/package -j "$jobs"
rm -rf build/debs
mkdir -p build/debs
pack build/package
if [ -n "$device_build" ]; then
  echo "== packages: the device ($device_build)"
  cmake --build "$device_build" -j "$jobs"
  pack "$device_build"
fi
ls build/debs
