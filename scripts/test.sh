#!/usr/bin/env bash
# Builds everything and runs every test: the fuzz targets (a bounded run each) in a clang build, the
# armhf cross build with its suites under qemu-arm, the VM scenarios (the armhf upgrader on a real
# ARM kernel under qemu-system-arm), then the suites in the sanitizer build. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Chromium, its driver and Selenium load devsim's view page in the browser test (tests/view), which is
# registered only where they are found.
bash scripts/deps.sh chromium chromium-driver python3-selenium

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

# The VM's kernel, modules and tools; skips itself (exit 0) when they cannot be had, and the VM
# scenarios then skip with the reason.
vm_start=$SECONDS
bash scripts/vm.sh setup
vm_setup=$((SECONDS - vm_start))

echo "== test build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPGRADER_ASAN=ON -DUPGRADER_UBSAN=ON
cmake --build build/test -j "$jobs"

echo "== VM scenarios (armhf upgrader, real ARM kernel)"
vm_start=$SECONDS
(cd build/test && ctest --output-on-failure -j "$jobs" -L '^vm$')
# A skipped scenario says why in its output, which CTest keeps in its log.
grep -h '^SKIPPED: ' build/test/Testing/Temporary/LastTest.log 2>/dev/null | sort -u | sed 's/^/vm: /' || true
echo "vm: setup ${vm_setup} s, scenarios $((SECONDS - vm_start)) s"

(cd build/test && ctest --output-on-failure -j "$jobs" -LE '^vm$')
