#!/usr/bin/env bash
# Builds everything and runs every test: the fuzz targets (a bounded run each) in a clang build, then
# the suites in the sanitizer build. Exits non-zero on any failure.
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

echo "== test build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPGRADER_ASAN=ON -DUPGRADER_UBSAN=ON
cmake --build build/test -j "$jobs"
(cd build/test && ctest --output-on-failure -j "$jobs")
