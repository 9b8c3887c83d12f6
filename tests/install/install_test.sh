#!/usr/bin/env bash
# What an installed or unpacked tree gives its users, with nothing of the source or build tree:
#   1. cmake --install of each component into an empty DESTDIR: the device root holds every path of
#      device-paths.txt, the tools and libraries are where they belong;
#   2. the Debian packages, each unpacked with dpkg-deb -x into an empty folder: the tools build and
#      verify a package, lay out a device root with the upgrader and resources they carry, check the
#      package against a device and run the upgrade in it; the board's packages hold ARM programs;
#   3. examples/screen built against the unpacked library packages, through CMake (shared and static)
#      and pkg-config, and run in a device root made by the unpacked devsim: it draws its screen.
# Usage: install_test.sh HOST_BUILD [DEVICE_BUILD]
#   HOST_BUILD    a host build with its packages made (scripts/package.sh)
#   DEVICE_BUILD  the armhf build of the device (linux backend) with its packages made
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
host_build=$(realpath "$1")
device_build=${2:+$(realpath "$2")}
paths_table=$source_dir/tests/install/device-paths.txt

work=$(mktemp -d /tmp/upgrader-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "install: FAIL: $*" >&2
  failures=$((failures + 1))
}
# A part passes when it added no failure.
part_start=0
part() { part_start=$failures; }
pass() { [ "$failures" -eq "$part_start" ] && echo "install: ok: $*"; return 0; }

# Every row of the table under root; exec rows are programs of the given machine (readelf's text).
check_device_paths() {
  local root=$1 machine=$2 what=$3 path kind start=$failures
  while read -r path kind; do
    case $path in '' | '#'*) continue ;; esac
    if [ ! -s "$root/$path" ]; then
      fail "$what: $path is missing or empty"
    elif [ "$kind" = exec ]; then
      [ -x "$root/$path" ] || fail "$what: $path is not executable"
      readelf -h "$root/$path" 2>/dev/null | grep -q "Machine:.*$machine" || fail "$what: $path is not a $machine program"
    fi
  done <"$paths_table"
  [ "$failures" -eq "$start" ] && echo "install: ok: $what: every path of device-paths.txt"
  return 0
}

host_machine=$(readelf -h "$host_build/upgrader/upgrader" | sed -n 's/^ *Machine: *//p')
multiarch=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$host_build/CMakeCache.txt")
deb() { ls "$1"/"$2"_*.deb 2>/dev/null | head -n 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$host_build/CMakeCache.txt")

# ---- 1. cmake --install, one component at a time ------------------------------------------------------

DESTDIR=$work/device cmake --install "$host_build" --component device --prefix / >/dev/null
check_device_paths "$work/device" "$host_machine" "cmake --install --component device"
[ -z "$(ls -A "$work/device" | grep -v '^basic$\|^app$')" ] ||
  fail "the device component installs outside /basic and /app: $(ls "$work/device")"

part
DESTDIR=$work/tools cmake --install "$host_build" --component tools --prefix /usr >/dev/null
for p in bin/rompack bin/devsim bin/mkfont bin/mkpicture libexec/devsim/upgrader \
  share/man/man1/rompack.1 share/man/man1/devsim.1 share/man/man1/mkfont.1 share/man/man1/mkpicture.1; do
  [ -s "$work/tools/usr/$p" ] || fail "cmake --install --component tools: usr/$p is missing"
done
# devsim's resources are the device's own.
(cd "$work/device/app/resources" && find . -type f) | while read -r f; do
  cmp -s "$work/device/app/resources/$f" "$work/tools/usr/share/devsim/resources/$f" ||
    echo "$f"
done >"$work/resources.diff"
[ -s "$work/resources.diff" ] && fail "devsim's resources differ from the device's: $(cat "$work/resources.diff")"

DESTDIR=$work/dev cmake --install "$host_build" --component dev --prefix /usr >/dev/null
DESTDIR=$work/libs cmake --install "$host_build" --component libs --prefix /usr >/dev/null
for lib in ipc semctrl upgrader basicUI; do
  [ -e "$work/libs/usr/$multiarch/lib$lib.so.1" ] || fail "libs: lib$lib.so.1 is missing"
  [ -s "$work/dev/usr/$multiarch/lib$lib.a" ] || fail "dev: lib$lib.a is missing"
  [ -L "$work/dev/usr/$multiarch/lib$lib.so" ] || fail "dev: lib$lib.so (the link for the linker) is missing"
done
for h in basicUI/basicui.h libipc/log.h libipc/ipc.h semctrl/sem.h libupgrader/shm.h libupgrader/devinfo/devinfo.h; do
  [ -s "$work/dev/usr/include/$h" ] || fail "dev: include/$h is missing"
done
[ -n "$(find "$work/dev" -name '*_int.h')" ] && fail "dev: a header of the libraries' own insides is installed"
for pc in libipc semctrl libupgrader basicUI; do
  [ -s "$work/dev/usr/$multiarch/pkgconfig/$pc.pc" ] || fail "dev: $pc.pc is missing"
done
[ -s "$work/dev/usr/$multiarch/cmake/upgrader-libs/upgrader-libs-config.cmake" ] ||
  fail "dev: the CMake package upgrader-libs is missing"
pass "cmake --install: device, tools, libs and dev components"

# ---- 2. the packages, unpacked ------------------------------------------------------------------------

# Every package carries the whole project version (upgrader-libs-dev depends on its twin by it).
for d in "$host_build"/*.deb ${device_build:+"$device_build"/*.deb}; do
  [ "$(dpkg-deb -f "$d" Version)" = "$version" ] ||
    fail "$(basename "$d"): version $(dpkg-deb -f "$d" Version), not the project's $version"
done

unpack() { # DEB... into a new folder $work/NAME
  local into=$work/$1
  shift
  mkdir -p "$into"
  for d in "$@"; do
    if [ -z "$d" ]; then
      fail "a package is missing"
      return
    fi
    dpkg-deb -x "$d" "$into"
  done
}
part
tools_deb=$(deb "$host_build" upgrader-tools)
unpack tools-deb "$tools_deb"
bin=$work/tools-deb/usr/bin
dpkg-deb -f "$tools_deb" Depends | grep -q 'libsodium' ||
  fail "upgrader-tools: its Depends do not come from its programs: $(dpkg-deb -f "$tools_deb" Depends)"
[ "$("$bin/rompack" --version)" = "rompack $version" ] || fail "unpacked rompack --version: $("$bin/rompack" --version)"

head -c 65536 /dev/urandom >"$work/kernel.bin"
"$bin/rompack" build -o "$work/sample.rom" --device-id 50 --match-list 1 --rom-version 1.0.0.2 \
  --partition "id=2,file=$work/kernel.bin" >/dev/null || fail "unpacked rompack build"
"$bin/rompack" verify "$work/sample.rom" >/dev/null || fail "unpacked rompack verify"

"$bin/devsim" create "$work/root" >/dev/null || fail "unpacked devsim create"
# The root's upgrader is the package's own (stripped), not a build tree's.
cmp -s "$work/root/basic/bin/upgrader" "$work/tools-deb/usr/libexec/devsim/upgrader" ||
  fail "devsim create took an upgrader other than the one its package carries"
check_device_paths "$work/root" "$host_machine" "a root of the unpacked devsim"
"$bin/devsim" check "$work/sample.rom" --hwver 50.79.0.0.1.0.0.0 >"$work/check.txt" ||
  fail "unpacked devsim check refused the package: $(cat "$work/check.txt")"
"$bin/devsim" devinfo "$work/root" hwver 50.79.0.0.1.0.0.0 >/dev/null
cp "$work/sample.rom" "$work/root/tmp/sample.rom"
"$bin/devsim" run "$work/root" --time-scale 0.01 --timeout 120 -- /basic/bin/upgrader /tmp/sample.rom \
  >"$work/run.txt" 2>&1 || fail "the upgrade in the unpacked devsim's root: $(tail -n 5 "$work/run.txt")"
"$bin/devsim" verify "$work/root" "$work/sample.rom" >/dev/null || fail "the flash does not hold the package"
pass "upgrader-tools unpacked: rompack build and verify, devsim create, check, run and verify"

if [ -n "$device_build" ]; then
  unpack device-deb "$(deb "$device_build" upgrader-device)"
  check_device_paths "$work/device-deb" ARM "upgrader-device"
  part
  unpack device-libs-deb "$(deb "$device_build" upgrader-device-libs)"
  for so in "$work"/device-libs-deb/lib/lib*.so.1; do
    readelf -h "$so" | grep -q 'Machine:.*ARM' || fail "upgrader-device-libs: $so is not an ARM library"
  done
  # A root file system like any other: packed into a partition of a package.
  tar -C "$work/device-deb" -cf "$work/rootfs.tar" .
  "$bin/rompack" build -o "$work/device.rom" --device-id 50 --match-list 1 --rom-version 1.0.0.3 \
    --partition "id=3,file=$work/rootfs.tar" >/dev/null && "$bin/rompack" verify "$work/device.rom" >/dev/null ||
    fail "rompack did not pack the device root"
  pass "upgrader-device-libs: ARM programs, packed by rompack"
else
  echo "install: the board's packages: skipped (no armhf build)"
fi

# ---- 3. a program of the device's own, from the library packages --------------------------------------

part
unpack sdk "$(deb "$host_build" upgrader-libs)" "$(deb "$host_build" upgrader-libs-dev)"
sdk=$work/sdk/usr
example() { # NAME [cmake options]: builds examples/screen into $work/NAME
  local name=$1
  shift
  cmake -S "$source_dir/examples/screen" -B "$work/$name" -G Ninja -DCMAKE_PREFIX_PATH="$sdk" "$@" \
    >"$work/$name.log" 2>&1 && cmake --build "$work/$name" >>"$work/$name.log" 2>&1 ||
    fail "examples/screen ($name) did not build: $(tail -n 20 "$work/$name.log")"
}
example shared
example static -DSCREEN_EXAMPLE_STATIC=ON
readelf -d "$work/shared/screen-example" | grep -q 'libbasicUI.so.1' ||
  fail "the shared example does not load libbasicUI.so.1"
readelf -d "$work/static/screen-example" | grep -q 'libbasicUI' && fail "the static example loads libbasicUI"
# pkg-config finds its prefix from the file's place, so the unpacked tree needs no rewriting.
export PKG_CONFIG_PATH=$sdk/$multiarch/pkgconfig
g++ "$source_dir/examples/screen/main.cpp" $(pkg-config --cflags --libs basicUI libipc) \
  -o "$work/screen-example-pc" || fail "the example did not build through pkg-config"
printf '#include "libupgrader/shm.h"\n#include "semctrl/sem.h"\nint main() { semctrl_print_version(); return shm_get_state(shm_attach(nullptr)); }\n' |
  g++ -x c++ - $(pkg-config --cflags --libs libupgrader) -o "$work/store-link" ||
  fail "a program did not link libupgrader and semctrl through pkg-config"
unset PKG_CONFIG_PATH
pass "examples/screen built from the unpacked libraries (CMake shared and static, pkg-config)"

# In a new device root: the program and the libraries it runs with, and nothing of this machine's but
# /usr/lib.
part
root=$work/screen-root
"$bin/devsim" create "$root" --profile small >/dev/null || fail "unpacked devsim create"
mkdir -p "$root/app/bin" "$root/app/lib"
cp "$work/shared/screen-example" "$root/app/bin/screen-example"
cp "$work/static/screen-example" "$root/app/bin/screen-example-static"
cp -a "$sdk/$multiarch"/lib*.so.1* "$root/app/lib/"
cp "$root/dev/fb0" "$work/fb0.blank" # the panel of a new root
screen() { # PROGRAM TITLE OUT.png: runs it on a blank panel
  cp "$work/fb0.blank" "$root/dev/fb0"
  "$bin/devsim" run "$root" -- /bin/sh -c "LD_LIBRARY_PATH=/app/lib exec $1 '$2'" >"$work/screen.txt" 2>&1 ||
    fail "$1 in the root: $(cat "$work/screen.txt")"
  grep -q "screen-example: drew \"$2\"" "$root/var/log/devsim/syslog.log" || fail "$1 logged nothing through libipc"
  cmp -s "$root/dev/fb0" "$work/fb0.blank" && fail "$1 drew nothing"
  "$bin/devsim" shot "$root" "$3" >/dev/null
}
screen /app/bin/screen-example "Hello" "$work/hello.png"
screen /app/bin/screen-example "Other title" "$work/other.png"
screen /app/bin/screen-example-static "Hello" "$work/hello-static.png"
cmp -s "$work/hello.png" "$work/other.png" && fail "the screen does not show the title it was given"
cmp -s "$work/hello.png" "$work/hello-static.png" || fail "the static example draws another screen"
pass "examples/screen draws its screen in a root of the unpacked devsim"

if [ "$failures" -ne 0 ]; then
  echo "install: $failures failures" >&2
  exit 1
fi
echo "install: all passed"
