#!/usr/bin/env bash
# Builds everything and runs every test: the fuzz targets (a bounded run each) in a clang build, the
# armhf cross build with its suites under qemu-arm, the suite of a device built with a package key,
# the device tier (the VM scenarios and the armhf suites on a real ARM kernel under qemu-system-arm),
# then the suites in the sanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Chromium, its driver and Selenium load devsim's view page in the browser test (tests/view), which is
# registered only where they are found. The install test reads ELF headers with readelf (binutils);
# scripts/package.sh installs what makes the packages.
bash scripts/deps.sh chromium chromium-driver python3-selenium binutils

jobs=$(nproc)

if command -v clang++ >/dev/null; then
  echo "== fuzz build (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPGRADER_FUZZ=ON -DUPGRADER_ASAN=ON -DUPGRADER_UBSAN=ON -DUPGRADER_BENCHMARKS=OFF
  cmake --build build/fuzz -j "$jobs"
  if (cd build/fuzz && ctest -N -R '^fuzz_' | grep -q 'fuzz_'); then
    (cd build/fuzz && ctest --output-on-failure -j "$jobs" -R '^fuzz_')
  fi
fi

# The device build; skips itself (exit 0) when its packages cannot be installed. It runs before the
# host suites so that their CTest summary stays the last output.
bash scripts/cross.sh

# A device built with a package key takes only packages signed by it, so its build has the upgrader and
# the one suite of that device (tests/keyed/), without sanitizers: the sanitizer build below runs the
# signature code itself. The key is the suites' test key (tests/support/signing.h).
echo "== keyed build (the upgrader with a package key)"
keyed_start=$SECONDS
cmake -S . -B build/keyed -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPGRADER_BENCHMARKS=OFF \
  -DUPGRADER_PACKAGE_PUBKEY=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a
cmake --build build/keyed -j "$jobs" --target upgrader upgrader_keyed_tests
(cd build/keyed && ctest --output-on-failure -j "$jobs" -L '^keyed$')
echo "keyed: $((SECONDS - keyed_start)) s"

# What a user installs: the device root, the tools and the libraries from cmake --install, and the
# Debian packages unpacked into empty folders, the board's from the armhf build when there is one.
echo "== install (cmake --install, the Debian packages, examples/screen)"
install_start=$SECONDS
device_build=
[ -x build/armhf/upgrader/upgrader ] && device_build=build/armhf
bash scripts/package.sh ${device_build:+--device "$device_build"}
install_failed=0
bash tests/install/install_test.sh build/package ${device_build:+"$device_build"} || install_failed=1
echo "install: $((SECONDS - install_start)) s"

# The VM's kernel, modules and tools; skips itself (exit 0) when they cannot be had, and the VM
# scenarios then skip with the reason.
vm_start=$SECONDS
bash scripts/vm.sh setup
vm_setup=$((SECONDS - vm_start))

echo "== test build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPGRADER_ASAN=ON -DUPGRADER_UBSAN=ON
cmake --build build/test -j "$jobs"

# The device tier: the VM scenarios (whole runs of the armhf upgrader), then the armhf suites on the
# same kernel. Its one-line summary is printed even when a part failed; a failure fails the run once
# the host suites have run too.
echo "== VM scenarios (armhf upgrader, real ARM kernel)"
vm_start=$SECONDS
device=0
scenarios=build/test/vm-scenarios.txt
(cd build/test && ctest --output-on-failure -j "$jobs" -L '^vm$') | tee "$scenarios" || device=1
cp build/test/Testing/Temporary/LastTest.log build/test/vm-scenarios.log 2>/dev/null || : >build/test/vm-scenarios.log
vm_scenarios=$((SECONDS - vm_start))
suite_start=$SECONDS
bash scripts/vm-suite.sh || device=1
echo "vm: setup ${vm_setup} s, scenarios ${vm_scenarios} s, suites $((SECONDS - suite_start)) s"
python3 tools/vm/vm.py tier --suites build/vm/suite --ctest-output "$scenarios" \
  --ctest-log build/test/vm-scenarios.log || device=1

# The suites must not depend on where the tree is: a copy of it under /tmp, in a folder whose name
# has a blank and whose path is longer than the device's own resource paths, runs the UI suites on
# the device tier with a host-backend armhf build of its own. The tracked files go as they stand here.
echo "== a checkout under /tmp: the UI suites on the device tier"
tmp_start=$SECONDS
elsewhere=$(mktemp -d "/tmp/upgrader checkout.XXXXXX")
git ls-files -z | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$elsewhere"
(cd "$elsewhere" && bash scripts/vm-suite.sh --host-only --shards 1 --filter 'ScreensTest.*:EditTest.*') || device=1
rm -rf "$elsewhere"
echo "checkout under /tmp: $((SECONDS - tmp_start)) s"

(cd build/test && ctest --output-on-failure -j "$jobs" -LE '^(vm|slow)$')
# The crash-state explorer's count, which --output-on-failure does not show for a passing test.
grep -h 'store crash states:' build/test/Testing/Temporary/LastTest.log || true
# The slow label (the full power-cut sweep of the demo's package, minutes on two cores) on request.
if [ "${UPGRADER_SLOW_TESTS:-0}" = 1 ]; then
  (cd build/test && ctest --output-on-failure -L '^slow$')
fi
if [ "$install_failed" -ne 0 ]; then
  echo "the install test failed (its lines start with \"install:\" above)" >&2
  exit 1
fi
if [ "$device" -ne 0 ]; then
  echo "the device tier failed (its summary is above)" >&2
  exit 1
fi
