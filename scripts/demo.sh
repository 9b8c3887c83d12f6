#!/usr/bin/env bash
# Upgrades a simulated device from a sample package, start to end: installs what is missing, builds
# (Release, build/demo), lays out a device root, builds a package of a kernel and a root file system
# of generated data that this device accepts, checks it against a fleet of 300 described devices
# (devsim check), runs the upgrader on it in file mode with the live progress line, and ends with the
# summary and a screenshot of the last screen. Each stage prints its line; the compiler's output is
# shown only when the build fails (it is kept in build/demo/build.log).
# Exits 0 when the device was rewritten with the package and asked for its reboot.
# With --view [--port N], the device's page (devsim view) is served during the run and after it,
# until Ctrl-C; its address, with the token that the page's requests need, is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
view_args=("$@")

bash scripts/deps.sh

build=build/demo
mkdir -p "$build"
log=$build/build.log
start=$SECONDS
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPGRADER_TESTS=OFF -DUPGRADER_BENCHMARKS=OFF &&
  cmake --build "$build" -j "${JOBS:-$(nproc)}"; } >"$log" 2>&1; then
  cat "$log"
  echo "== build ($build, Release): failed; the output above is also in $log" >&2
  exit 1
fi
echo "== build ($build, Release): done in $((SECONDS - start)) s (compiler output in $log)"

devsim=$build/tools/devsim/devsim
rompack=$build/tools/rompack/rompack
work=$(pwd)/$build/demo-device
root=$work/root
mkdir -p "$work"

"$devsim" create "$root"
# Model 50, OEM 79, match id 1: the package below is built for exactly this hardware.
"$devsim" devinfo "$root" hwver 50.79.0.0.1.0.0.0
"$devsim" devinfo "$root" set SW_protect 0
"$devsim" devinfo "$root" set MID_VERSION 0
# The installed version is a.b.c.d.e with c the platform; the package carries b.c.d.e, one newer.
installed=$(sed -n 's/^RomVersion=//p' "$root/app/version.conf")
IFS=. read -r _ b c d e <<<"$installed"
package_version=$b.$c.$d.$((e + 1))
echo "== device ($root): model 50, OEM 79, match id 1, RomVersion $installed"

# A kernel for mtd2 and a root file system for mtd3, inside the default profile's ranges
# (2.25 MiB and 12.3 MiB).
head -c $((1536 * 1024)) /dev/urandom >"$work/kernel.bin"
head -c $((8 * 1024 * 1024)) /dev/urandom >"$work/rootfs.bin"
package=$root/tmp/sample.rom
"$rompack" build -o "$package" --device-id 50 --match-list 1 --rom-version "$package_version" \
  --partition "id=2,file=$work/kernel.bin" --partition "id=3,file=$work/rootfs.bin"
echo "== package: $("$rompack" verify "$package"), version $package_version"

# A fleet of described devices, one a line: most take the package; the others each break one rule.
fleet=$work/fleet.jsonl
: >"$fleet"
for i in $(seq 1 300); do
  name=$(printf 'desk-%03d' "$i")
  hw=50.79.0.0.1.0.0.0 version=$installed extra=
  case $((i % 10)) in
  1) hw=18.79.0.0.1.0.0.0 ;;                     # another model
  2) hw=50.79.0.0.2.0.0.0 ;;                     # another match id
  3) version=${installed%%.*}.$package_version ;; # already on the package's version
  4) version=${installed%%.*}.$b.$((c + 4)).$d.$e ;; # another platform
  5) extra=', "vars": {"LCOK_NMS": "1"}' ;;      # locked by the management system
  6) extra=', "vars": {"SW_protect": "1"}' ;;    # software-protected
  7) extra=', "tool_exists": true' ;;            # an upgrader tool waits in /tmp: it takes over
  esac
  printf '{"name": "%s", "hwver": "%s", "rom_version": "%s"%s}\n' "$name" "$hw" "$version" "$extra" >>"$fleet"
done
table=$work/fleet-check.txt
"$devsim" check "$package" --fleet "$fleet" >"$table" || true
echo "== pre-flight (devsim check --fleet $fleet): $(sed -n 's/^[0-9]* lines: //p' "$table");" \
  "$(sed -n 's/^checked in //p' "$table"); table in $table"

echo "== upgrade: /basic/bin/upgrader /tmp/sample.rom"
status=0
"$devsim" run "$root" ${view_args[@]+"${view_args[@]}"} --time-scale 0.2 --listen 2 --timeout 300 \
  -- /basic/bin/upgrader /tmp/sample.rom || status=$?
if [ "$status" -eq 125 ]; then
  echo "the sandbox could not be entered: this machine must allow user namespaces" >&2
  exit 1
fi

echo "== flash against the package"
verified=0
report=$("$devsim" verify "$root" "$package") || verified=$?
echo "$report"
shot=$work/last-screen.png
"$devsim" shot "$root" "$shot"

reboots=$(wc -l <"$root/var/log/devsim/reboot.log")
echo "== summary"
if [ "$verified" -eq 0 ] && [ "$reboots" -gt 0 ]; then
  echo "result:     upgraded; every partition of the package is on the flash"
else
  echo "result:     failed (devsim run exit status $status, verify exit status $verified)"
fi
echo "verified:   $(sed -n 's/^  \(mtd[0-9]\): .*the same as the package$/\1/p' <<<"$report" | xargs)"
echo "reboot:     $([ "$reboots" -gt 0 ] && echo "requested ($(tail -n 1 "$root/var/log/devsim/reboot.log"))" || echo "not requested")"
echo "screenshot: $shot"
[ "$verified" -eq 0 ] && [ "$reboots" -gt 0 ]
