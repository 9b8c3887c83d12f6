#!/usr/bin/env bash
# The VM tier: the armhf upgrader on a real 32-bit ARM kernel under qemu-system-arm (tools/vm/vm.py).
#
#   scripts/vm.sh setup                  install and prepare once (cached); prints the cache folder
#   scripts/vm.sh shell 'CMD'            boot, run CMD in the VM's shell, print its output
#   scripts/vm.sh run [vm.py run options] -- /basic/bin/upgrader /tmp/package.rom
#   scripts/vm.sh yardstick [--rounds N] [--flash nor,ram,nand]   the burner against mtd-utils
#
# Setup installs what is missing (qemu-system-arm, dtc, the cross compiler), downloads Debian's armhf
# kernel, its headers, kbuild and linux-source of one version, armhf busybox and dash (apt-get
# download: the armhf kernel and busybox do not install beside the host's own), builds the MTD
# modules that Debian leaves out, the in-VM helper and the patched device tree. Everything goes into
# the cache folder ($UPGRADER_VM_CACHE, default ~/.cache/upgrader-vm), never into the work tree.
# When this machine cannot have them, setup prints "vm: skipped: <why>" and exits 0; the tests then
# skip themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

# ~ falls back on the password entry where HOME is not set.
CACHE=${UPGRADER_VM_CACHE:-${XDG_CACHE_HOME:-$(cd ~ && pwd)/.cache}/upgrader-vm}
TRIPLE=arm-linux-gnueabihf
HOST_PACKAGES=(qemu-system-arm device-tree-compiler gcc-$TRIPLE make xz-utils python3)

skip() {
  echo "vm: skipped: $*"
  exit 0
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# The version of every kernel package: the newest one that the armhf image (through its armmp meta
# package), linux-source-6.1 and linux-kbuild-6.1 are all offered in. The architectures are built at
# different times, so the newest source may not have its armhf image yet.
versions_of() {
  apt-cache madison "$1" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -u
}

kernel_version() {
  local v
  for v in $(versions_of linux-image-armmp:armhf | sort -rV); do
    versions_of linux-source-6.1 | grep -qxF "$v" || continue
    versions_of linux-kbuild-6.1 | grep -qxF "$v" || continue
    echo "$v"
    return
  done
}

kernel_abi() {
  apt-cache show "linux-image-armmp:armhf=$1" 2>/dev/null |
    sed -n 's/^Depends:.*linux-image-\([0-9.]*-[0-9]*\)-armmp (= .*/\1/p' | head -n 1
}

setup() {
  local start=$SECONDS
  command -v dpkg-query >/dev/null || skip "not a Debian system (no dpkg)"
  local missing=()
  for p in "${HOST_PACKAGES[@]}"; do installed "$p" || missing+=("$p"); done
  local have_armhf=0
  dpkg --print-foreign-architectures 2>/dev/null | grep -qx armhf && have_armhf=1
  if [ ${#missing[@]} -gt 0 ] || [ $have_armhf -eq 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "vm: install with: sudo dpkg --add-architecture armhf && sudo apt-get update &&" \
        "sudo apt-get install -y --no-install-recommends ${missing[*]}"
      skip "missing packages (not root): ${missing[*]}"
    fi
    [ $have_armhf -eq 1 ] || dpkg --add-architecture armhf || skip "dpkg could not add the armhf architecture"
    # deps.sh runs apt-get update first, which also fetches the armhf lists.
    if [ $have_armhf -eq 0 ] || [ ${#missing[@]} -gt 0 ]; then
      bash scripts/deps.sh "${HOST_PACKAGES[@]}" || skip "could not install ${missing[*]}"
      [ $have_armhf -eq 1 ] || apt-get update -qq || skip "apt-get update failed"
    fi
  fi
  local installed_at=$SECONDS

  local version abi
  version=$(kernel_version)
  [ -n "$version" ] || skip "apt offers no version of linux-image-armmp:armhf, linux-source-6.1 and linux-kbuild-6.1 in common"
  abi=$(kernel_abi "$version")
  [ -n "$abi" ] || skip "no linux-image-armmp:armhf of version $version"
  local release=$abi-armmp
  # One setup at a time; a second one waits and then finds the cache ready.
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.lock"
  flock 9
  # The inputs of what setup derives; a change to any of them rebuilds it.
  local inputs
  inputs=$(cat scripts/vm.sh tools/vm/Kbuild tools/vm/vmhelper.c tools/vm/vexpress-panel.dtsi | sha256sum | cut -c1-16)
  if [ -f "$CACHE/ready.json" ] && grep -q "\"version\": \"$version\"" "$CACHE/ready.json" &&
    grep -q "\"inputs\": \"$inputs\"" "$CACHE/ready.json"; then
    echo "vm: ready ($CACHE, kernel $release $version)"
    exec 9>&-
    return 0
  fi
  echo "vm: preparing $CACHE (kernel $release, Debian $version)"
  mkdir -p "$CACHE"
  rm -f "$CACHE/ready.json"

  # Downloads, pinned to one version; kept between setups of the same version.
  local debs=$CACHE/debs-$version
  if [ ! -f "$debs/.complete" ]; then
    rm -rf "$debs"
    mkdir -p "$debs"
    # apt's sandbox user cannot write into root's cache folder; the files are checked by apt all the same.
    (cd "$debs" && apt-get download -o APT::Sandbox::User=root \
      "linux-image-$release:armhf=$version" "linux-headers-$release:armhf=$version" \
      "linux-headers-$abi-common=$version" "linux-kbuild-6.1=$version" "linux-source-6.1=$version" \
      busybox-static:armhf dash:armhf) || skip "apt-get download of the armhf kernel packages failed"
    touch "$debs/.complete"
  fi
  # Fetched on its own, so a cache from before it keeps its kernel downloads.
  if ! compgen -G "$debs/mtd-utils_*_armhf.deb" >/dev/null; then
    (cd "$debs" && apt-get download -o APT::Sandbox::User=root mtd-utils:armhf) ||
      skip "apt-get download of mtd-utils:armhf failed"
  fi
  # Downloads of other versions are of no more use.
  find "$CACHE" -maxdepth 1 -name 'debs-*' ! -name "debs-$version" -exec rm -rf {} +
  local downloaded_at=$SECONDS

  local x=$CACHE/root
  rm -rf "$x" "$CACHE/src" "$CACHE/modules"
  mkdir -p "$x" "$CACHE/src" "$CACHE/modules"
  for d in "$debs"/*.deb; do
    case $d in *linux-source*) continue ;; esac
    dpkg-deb -x "$d" "$x"
  done
  # The headers include their common part by absolute path.
  sed -i "s#^include /usr/src/#include $x/usr/src/#" "$x/usr/src/linux-headers-$release/Makefile"
  # Only the MTD drivers of the source tarball are needed.
  dpkg-deb --fsys-tarfile "$debs"/linux-source-6.1_*.deb |
    tar -xO ./usr/src/linux-source-6.1.tar.xz |
    tar -xJ -C "$CACHE/src" --strip-components=3 linux-source-6.1/drivers/mtd
  local s=$CACHE/src b=$CACHE/modules
  cp "$s"/chips/{cfi_probe.c,gen_probe.c,cfi_util.c,cfi_cmdset_0001.c,cfi_cmdset_0002.c,fwh_lock.h} "$b/"
  cp "$s"/maps/physmap-core.c "$s"/maps/physmap-*.h "$s"/parsers/cmdlinepart.c "$s"/devices/mtdram.c "$b/"
  cp tools/vm/Kbuild "$b/"
  # Debian's modpost (amd64) rejects an armhf MODULE_DEVICE_TABLE(of, ...); it only serves
  # autoloading, and the VM loads every module by hand.
  sed -i '/MODULE_DEVICE_TABLE(of,/d' "$b"/*.c
  local extracted_at=$SECONDS
  make -s -C "$x/usr/src/linux-headers-$release" M="$b" ARCH=arm CROSS_COMPILE=$TRIPLE- \
    CC=$TRIPLE-gcc-12 -j "$(nproc)" modules || { echo "vm: module build failed" >&2; exit 1; }
  local built_at=$SECONDS

  $TRIPLE-gcc -static -O2 -Wall -Wextra -o "$CACHE/vmhelper" tools/vm/vmhelper.c
  dpkg-deb --fsys-tarfile "$debs"/busybox-static_*_armhf.deb | tar -xO ./bin/busybox >"$CACHE/busybox"
  dpkg-deb --fsys-tarfile "$debs"/dash_*_armhf.deb | tar -xO ./bin/dash >"$CACHE/dash"
  chmod 755 "$CACHE/busybox" "$CACHE/dash"
  # Debian's own MTD tools, the yardstick the burner is measured against (tools/vm/yardstick.py).
  rm -rf "$CACHE/mtd-utils"
  mkdir -p "$CACHE/mtd-utils"
  dpkg-deb --fsys-tarfile "$debs"/mtd-utils_*_armhf.deb |
    tar -x -C "$CACHE/mtd-utils" --strip-components=3 ./usr/sbin/flash_erase ./usr/sbin/flashcp ./usr/sbin/nandwrite
  dtc -q -I dtb -O dts -o "$CACHE/vexpress.dts" "$x/usr/lib/linux-image-$release/vexpress-v2p-ca9.dtb"
  cat "$CACHE/vexpress.dts" tools/vm/vexpress-panel.dtsi | dtc -q -I dts -O dtb -o "$CACHE/vm.dtb" -

  cat >"$CACHE/ready.json" <<EOF
{"version": "$version", "inputs": "$inputs", "release": "$release",
 "kernel": "root/boot/vmlinuz-$release", "dtb": "vm.dtb", "modules": "modules",
 "debian_modules": "root/lib/modules/$release/kernel",
 "busybox": "busybox", "dash": "dash", "vmhelper": "vmhelper", "mtd_utils": "mtd-utils"}
EOF
  exec 9>&-
  echo "vm: ready in $((SECONDS - start)) s (packages $((installed_at - start)) s," \
    "downloads $((downloaded_at - installed_at)) s, unpacking $((extracted_at - downloaded_at)) s," \
    "modules $((built_at - extracted_at)) s)"
}

what=${1:-}
[ $# -gt 0 ] && shift
case $what in
setup)
  setup
  ;;
shell)
  setup >&2
  [ -f "$CACHE/ready.json" ] || exit 0
  exec python3 tools/vm/vm.py shell --cache "$CACHE" --work "$top/build/vm/shell" "$@"
  ;;
run)
  setup >&2
  [ -f "$CACHE/ready.json" ] || exit 0
  exec python3 tools/vm/vm.py run --cache "$CACHE" \
    --devsim "${UPGRADER_VM_DEVSIM:-$top/build/tools/devsim/devsim}" \
    --upgrader "${UPGRADER_VM_UPGRADER:-$top/build/armhf/upgrader/upgrader}" "$@"
  ;;
yardstick)
  setup >&2
  [ -f "$CACHE/ready.json" ] || exit 0
  exec python3 tools/vm/yardstick.py --cache "$CACHE" \
    --devsim "${UPGRADER_VM_DEVSIM:-$top/build/tools/devsim/devsim}" \
    --upgrader "${UPGRADER_VM_UPGRADER:-$top/build/armhf/upgrader/upgrader}" \
    --burn "${UPGRADER_VM_BURN:-$top/build/armhf/tests/vm_burn}" --work "$top/build/vm/yardstick" "$@"
  ;;
*)
  echo "usage: scripts/vm.sh setup | shell 'CMD' | run [options] -- COMMAND... | yardstick [options]" >&2
  exit 2
  ;;
esac
