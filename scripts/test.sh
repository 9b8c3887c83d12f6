#!/usr/bin/env bash
# Builds everything and runs every test: the fuzz targets (a bounded run each) in a clang build, the
# armhf cross build with its suites under qemu-arm, then the suites in the sanitizer build. Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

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

echo "== test build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPGRADER_ASAN=ON -DUPGRADER_UBSAN=ON
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs")
