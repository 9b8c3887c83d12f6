#!/usr/bin/env bash
# Cross-builds the device program and the suites for the 32-bit ARM board (armhf, linux backend) and
# runs the suites under qemu-arm. Installs what is missing when run as root; otherwise prints the exact
# commands. When the packages cannot be had it prints "armhf: skipped: <why>" and exits 0; any build or
# test failure exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

TRIPLE=arm-linux-gnueabihf
BUILD=build/armhf
# The build machine's cross compiler and emulator, then the target's libraries through multiarch: the
# armhf twin of every library in deps.sh that the libraries, the tools' libraries or the suites link.
HOST_PACKAGES=(g++-$TRIPLE qemu-user)
TARGET_PACKAGES=(libmxml-dev:armhf libstdc++6:armhf libsodium-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libfreetype-dev:armhf libpng-dev:armhf)

skip() {
  echo "armhf: skipped: $*"
  exit 0
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

has_armhf() {
  dpkg --print-foreign-architectures 2>/dev/null | grep -qx armhf
}

start=$SECONDS
command -v dpkg-query >/dev/null || skip "not a Debian system (no dpkg)"

missing=()
for p in "${HOST_PACKAGES[@]}" "${TARGET_PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "armhf: missing packages; install them with:"
    has_armhf || echo "  sudo dpkg --add-architecture armhf"
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}"
    skip "missing packages (not root): ${missing[*]}"
  fi
  if ! has_armhf; then
    echo "armhf: adding the armhf architecture (dpkg --add-architecture armhf)"
    dpkg --add-architecture armhf || skip "dpkg could not add the armhf architecture"
  fi
  # deps.sh runs apt-get update first, which fetches the armhf package lists.
  bash scripts/deps.sh "${HOST_PACKAGES[@]}" "${TARGET_PACKAGES[@]}" ||
    skip "could not install ${missing[*]}"
fi
installed_at=$SECONDS
echo "armhf: packages ready ($((installed_at - start)) s)"

jobs=$(nproc)

echo "== armhf build (linux backend, $TRIPLE)"
# No sanitizers: the host stage runs the suites under them; this stage is about the 32-bit ABI and the
# linux backend, and ASan's huge shadow mappings fare badly under qemu-user.
# CMake reads a toolchain's settings into a new cache only, so a changed toolchain needs a fresh folder.
if [ -f "$BUILD/CMakeCache.txt" ] && [ cmake/toolchain-armhf.cmake -nt "$BUILD/CMakeCache.txt" ]; then
  echo "armhf: the toolchain changed; configuring $BUILD afresh"
  rm -rf "$BUILD"
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPGRADER_PLATFORM=linux \
  -DUPGRADER_ASAN=OFF -DUPGRADER_UBSAN=OFF -DUPGRADER_BENCHMARKS=OFF -DUPGRADER_FUZZ=OFF
# A host library found by mistake would fail the link with a less telling message.
if grep -q '/usr/lib/x86_64-linux-gnu' "$BUILD/CMakeCache.txt"; then
  echo "armhf: the configuration picked up host libraries:" >&2
  grep '/usr/lib/x86_64-linux-gnu' "$BUILD/CMakeCache.txt" >&2
  exit 1
fi
# Everything, so the resources that the suites read (fonts, pictures) are made too: CMake runs the armhf
# tool programs that make them through qemu-arm.
cmake --build "$BUILD" -j "$jobs"

# The product must be a 32-bit ARM executable; a host compiler slipping in would pass everything below.
header=$("$TRIPLE-readelf" -h "$BUILD/upgrader/upgrader")
if ! grep -q 'Class:.*ELF32' <<<"$header" || ! grep -q 'Machine:.*ARM' <<<"$header"; then
  echo "armhf: $BUILD/upgrader/upgrader is not a 32-bit ARM executable" >&2
  exit 1
fi
built_at=$SECONDS
echo "armhf: built ($((built_at - installed_at)) s)"

echo "== armhf tests under qemu-arm"
# This build carries the linux backend, whose upgrader has no host guard: started here it would run
# reboot and umount /etc/ for real. So the suites are told not to start the programs of this build
# (UPGRADER_NO_BUILT_PROGRAMS; they are ARM programs, and without binfmt_misc only qemu-arm can start
# them anyway), and as a second wall they run in their own user, PID, IPC and network namespaces, where
# a reboot(2) ends only the namespace. Listing the suites (safe) tells whether this machine starts ARM
# programs natively; with that and no namespace, this stage does not run.
wall=(unshare --user --map-root-user --pid --fork --ipc --net --mount-proc)
if ! "${wall[@]}" true 2>/dev/null; then
  if "$BUILD/tests/upgrader_tests" --gtest_list_tests >/dev/null 2>&1; then
    skip "this machine starts ARM programs natively (binfmt_misc) and cannot make a namespace to hold them"
  fi
  wall=()
fi
# Suites that need the device sandbox (user namespaces, pivot_root) skip themselves under
# UPGRADER_NO_SANDBOX: qemu-user does not emulate those calls faithfully.
env=(UPGRADER_NO_SANDBOX=1 UPGRADER_NO_BUILT_PROGRAMS=1)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
(cd "$BUILD" && env "${env[@]}" ${wall[@]+"${wall[@]}"} ctest --output-on-failure --no-tests=error -j "$jobs") |
  tee "$log" || status=$?

# CTest's closing lines give the pass and fail counts; list each skipped test with its reason too,
# so nothing is left out silently. GoogleTest prints the reason on the line after "...: Skipped".
skipped=$(grep -c '\*\*\*Skipped' "$log" || true)
total=$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
if [ "$skipped" -gt 0 ]; then
  echo "armhf: skipped under qemu-arm:"
  awk '/^\[ RUN      \] / { name = $4 }
       want { print "  " name ": " ($0 ~ /^\[  SKIPPED \]/ ? "(no reason given)" : $0); want = 0 }
       /: Skipped$/ { want = 1 }' "$BUILD/Testing/Temporary/LastTest.log" | sort
fi
echo "armhf: ${total:-0} tests under qemu-arm, $skipped skipped; tests took $((SECONDS - built_at)) s," \
  "stage $((SECONDS - start)) s with install, $((SECONDS - installed_at)) s without"
if [ "$status" -ne 0 ]; then
  echo "armhf: tests failed under qemu-arm (ctest exit $status)" >&2
  exit 1
fi
