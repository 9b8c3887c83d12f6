#!/usr/bin/env bash
# The armhf suites on the real ARM kernel of the VM tier (tools/vm/suite.py; scripts/vm.sh prepares
# the VM).
#
#   scripts/vm-suite.sh [--shards N] [--filter PATTERN] [--linux-filter PATTERN] [--host-only]
#                       [vm.py suite options]
#
# The host-backend build (build/armhf-host, made here) runs its whole upgrader_tests binary but the
# Slow* suites (minutes on a host, which its ctest run labels slow and leaves out too), split
# into GoogleTest shards over VMs side by side, with the device sandbox inside each VM; the
# linux-backend build (build/armhf, from scripts/cross.sh) runs its Linux* suites against the VM's
# own flash, framebuffer and keyboard (not with --host-only). Prints a summary line per binary and writes
# build/vm/suite/{host,linux}/summary.json. Exits non-zero when a test failed or a VM did not come
# back; prints "vm: skipped: <why>" and exits 0 when the VM cannot run here. The seconds each test
# took are kept in build/vm/suite-times/ to balance the shards of the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

CACHE=${UPGRADER_VM_CACHE:-${XDG_CACHE_HOME:-$(cd ~ && pwd)/.cache}/upgrader-vm}
OUT=build/vm/suite
# The emulated board runs programs about this many times slower than the machines the suites' time
# scales were chosen on; the sandbox stretches the program's sleeps and time-outs by it.
SLOWDOWN=5

# The tests that do not run, counted through qemu-arm where the binaries are built.
listed() {
  qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib:/usr/lib/arm-linux-gnueabihf \
    "$1" --gtest_list_tests --gtest_filter="$2" 2>/dev/null | grep -c '^  '
}

untested() {
  local a b
  command -v qemu-arm >/dev/null || return 1
  [ -x build/armhf-host/tests/upgrader_tests ] && [ -x build/armhf/tests/upgrader_tests ] || return 1
  a=$(listed build/armhf-host/tests/upgrader_tests '*-Slow*') && b=$(listed build/armhf/tests/upgrader_tests "$linux_filter") &&
    echo $((a + b))
}

skip() {
  echo "vm: skipped: $*"
  rm -rf "$OUT"
  mkdir -p "$OUT"
  echo "$*" >"$OUT/skipped"
  untested >"$OUT/skipped-count" || rm -f "$OUT/skipped-count"
  exit 0
}

build() {
  local dir=$1 platform=$2
  # A toolchain's settings reach a new cache only.
  if [ -f "$dir/CMakeCache.txt" ] && [ cmake/toolchain-armhf.cmake -nt "$dir/CMakeCache.txt" ]; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPGRADER_PLATFORM="$platform" \
    -DUPGRADER_ASAN=OFF -DUPGRADER_UBSAN=OFF -DUPGRADER_BENCHMARKS=OFF -DUPGRADER_FUZZ=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

# One VM for each two processors, from 2 to 6.
shards=$(($(nproc) / 2))
[ "$shards" -ge 2 ] || shards=2
[ "$shards" -le 6 ] || shards=6
filter=""
linux_filter="Linux*"
host_only=0
extra=()
while [ $# -gt 0 ]; do
  case $1 in
  --shards) shards=$2; shift 2 ;;
  --filter) filter=$2; shift 2 ;;
  --linux-filter) linux_filter=$2; shift 2 ;;
  --host-only) host_only=1; shift ;;
  *) extra+=("$1"); shift ;;
  esac
done

command -v arm-linux-gnueabihf-g++ >/dev/null || skip "no armhf cross compiler (scripts/cross.sh installs it)"
echo "== armhf build (host backend) for the device sandbox on the ARM kernel"
build build/armhf-host host
[ "$host_only" -eq 1 ] || build build/armhf linux
ready=$(bash scripts/vm.sh setup) || exit $?
echo "$ready"
case $ready in *"vm: skipped: "*) skip "${ready##*vm: skipped: }" ;; esac
probe=$(qemu-system-arm -M help 2>/dev/null) || skip "qemu-system-arm does not run here"
grep -q vexpress-a9 <<<"$probe" || skip "qemu-system-arm has no vexpress-a9 board"

rm -rf "$OUT"
# A clean clone has no times of its own yet: start from the committed ones, so its shards are balanced
# too (a test without a time is dealt out in turn).
if [ ! -f build/vm/suite-times/host.json ]; then
  mkdir -p build/vm/suite-times
  cp tools/vm/suite-times.json build/vm/suite-times/host.json
fi
status=0
echo "== armhf suites on the ARM kernel ($shards VMs side by side)"
python3 tools/vm/vm.py suite --cache "$CACHE" --binary build/armhf-host/tests/upgrader_tests \
  --build build/armhf-host --source . --out "$OUT/host" --shards "$shards" --times build/vm/suite-times/host.json \
  --env UPGRADER_TEST_SLOWDOWN=$SLOWDOWN ${filter:+--filter "$filter"} --exclude 'Slow*' ${extra[@]+"${extra[@]}"} ||
  status=$?
[ "$host_only" -eq 1 ] && exit $status
# The linux backend's own suites erase and write the flash they find: NOR (mtd0..5), RAM flash
# (mtd6) and NAND (mtd7, mtd8), all of them the VM's.
python3 tools/vm/vm.py suite --cache "$CACHE" --binary build/armhf/tests/upgrader_tests \
  --build build/armhf --source . --out "$OUT/linux" --shards 1 --ram-from 6 --nand-from 7 \
  --env UPGRADER_DEVICE_TESTS=1 --filter "$linux_filter" ${extra[@]+"${extra[@]}"} || status=$?
exit $status
