#!/usr/bin/env python3
"""Whole runs of the armhf upgrader on a real ARM kernel (tools/vm/vm.py), checked as the host tier
checks devsim runs: the result, the reboot request, the flash against the package, the screen.

    vm_scenarios.py SCENARIO --devsim PATH --rompack PATH --upgrader PATH --work DIR

Exit status 0 passed, 1 failed, 77 skipped (the reason is printed: no qemu, no prepared cache, no
armhf build).
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VM = os.path.join(HERE, "..", "..", "tools", "vm", "vm.py")
SKIP = 77
HWVER = "50.79.0.0.1.0.0.0"  # model 50, OEM 79, match id 1
PACKAGE_VERSION = "1.0.0.2"  # devsim's installed RomVersion is 50.1.0.0.1
PICTURE_W, PICTURE_H = 272, 480
# The progress bar of the Upgrading screen (portrait picture coordinates): a white frame around
# 198 columns of dots that fill from the left.
BAR_BOX = (35, 324, 236, 343)
BAR_FILL_ROWS = range(326, 342)
BAR_FILL_COLUMNS = range(37, 235)

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print(f"FAILED: {what}")
    return cond


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP)


def cache_dir():
    return os.environ.get("UPGRADER_VM_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "upgrader-vm"
    )


def prerequisites(args):
    if shutil.which("qemu-system-arm") is None:
        skip("qemu-system-arm is not installed (scripts/vm.sh setup installs it)")
    probe = subprocess.run(["qemu-system-arm", "-M", "help"], capture_output=True, text=True)
    if probe.returncode != 0 or "vexpress-a9" not in probe.stdout:
        skip("qemu-system-arm does not run here or has no vexpress-a9 board")
    if not os.path.exists(os.path.join(cache_dir(), "ready.json")):
        skip(f"the VM cache {cache_dir()} is not prepared (run scripts/vm.sh setup)")
    if not os.path.exists(args.upgrader):
        skip(f"no armhf upgrader at {args.upgrader} (scripts/cross.sh builds it)")
    with open(args.upgrader, "rb") as f:
        head = f.read(20)
    if head[:5] != b"\x7fELF\x01" or struct.unpack_from("<H", head, 18)[0] != 40:
        skip(f"{args.upgrader} is not a 32-bit ARM program")
    for tool in ("arm-linux-gnueabihf-strip", "arm-linux-gnueabihf-readelf"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/cross.sh installs it)")


def data(n, seed):
    rnd = random.Random(seed)
    return bytes(rnd.getrandbits(8) for _ in range(n))


def package(args, name, parts):
    """Builds a package this device accepts, one partition per (id, bytes)."""
    cmd = [args.rompack, "build", "-o", os.path.join(args.work, name), "--device-id", "50", "--match-list", "1",
           "--rom-version", PACKAGE_VERSION]
    for pid, blob in parts:
        path = os.path.join(args.work, f"{name}.p{pid}")
        with open(path, "wb") as f:
            f.write(blob)
        cmd += ["--partition", f"id={pid},file={path}"]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(args.work, name)


def run_vm(args, name, pkg, extra):
    out = os.path.join(args.work, name)
    cmd = [sys.executable, VM, "run", "--cache", cache_dir(), "--devsim", args.devsim, "--upgrader", args.upgrader,
           "--out", out, "--hwver", HWVER, "--put", f"{pkg}:/tmp/package.rom", "--listen", "2",
           "--timeout", "120"] + extra + ["--", "/basic/bin/upgrader", "/tmp/package.rom"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    print(proc.stdout, end="")
    print(proc.stderr, end="", file=sys.stderr)
    if not os.path.exists(os.path.join(out, "summary.json")):
        check(False, f"the VM run gave no summary (exit status {proc.returncode}; see {out}/console.log)")
        sys.exit(1)
    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)
    summary["exit"] = proc.returncode
    summary["out"] = out
    return summary


def read(out, rel):
    try:
        with open(os.path.join(out, rel), "rb") as f:
            return f.read()
    except OSError:
        return b""


def text(out, name):
    return read(out, f"var/log/devsim/{name}").decode(errors="replace")


def portrait(fb):
    """The framebuffer (480x272 landscape) as the device's portrait picture rows, as picture_lib turns it."""
    if len(fb) < PICTURE_W * PICTURE_H * 2:
        return None
    px = struct.unpack(f"<{PICTURE_W * PICTURE_H}H", fb[: PICTURE_W * PICTURE_H * 2])
    return [[px[x * PICTURE_H + (PICTURE_H - 1 - y)] for x in range(PICTURE_W)] for y in range(PICTURE_H)]


def picture(path):
    with open(path, "rb") as f:
        raw = f.read()
    px = struct.unpack(f"<{PICTURE_W * PICTURE_H}H", raw)
    return [list(px[y * PICTURE_W:(y + 1) * PICTURE_W]) for y in range(PICTURE_H)]


def bar_dots(screen):
    """White dots of the progress bar on its middle row."""
    return sum(1 for x in BAR_FILL_COLUMNS if screen[BAR_FILL_ROWS[len(BAR_FILL_ROWS) // 2]][x] == 0xFFFF)


def check_partition(s, mtd, written, range_end):
    """mtdN holds the data, then erased flash to the end of the check record's range, then what was
    there before (the erase covers whole blocks of the range only)."""
    layout = s["layout"][f"mtd{mtd}"]
    dump = read(s["out"], f"dev/mtd{mtd}")
    erase = layout["erasesize"]
    erased_end = range_end // erase * erase
    old = bytes([s["old_nor_byte"] if layout["kind"] == "nor" else 0xFF])
    check(len(dump) == layout["size"], f"mtd{mtd} read back whole ({len(dump)} of {layout['size']} bytes)")
    check(dump[: len(written)] == written, f"mtd{mtd} holds the package's partition")
    check(dump[len(written):erased_end] == b"\xff" * (erased_end - len(written)),
          f"mtd{mtd} is erased from the data's end to {erased_end:#x}")
    check(dump[erased_end:] == old * (layout["size"] - erased_end),
          f"mtd{mtd} keeps its old bytes past {erased_end:#x}")
    return dump


def check_untouched(s, mtds):
    for mtd in mtds:
        check(f"mtd{mtd}" not in s["mtd_changes"], f"mtd{mtd} is untouched")


def check_rebooted_by_key(s, screen_text):
    log = text(s["out"], "syslog.log")
    check(screen_text in log, f"the failure screen \"{screen_text}\" was logged")
    check(len(s["keys_pressed"]) == 1 and s["keys_pressed"][0]["code"] == 225, "key 225 was pressed")
    check(s["ended"] == "reboot" and s["reboot_requests"] == ["/tmp/reboot2 -f"],
          f"the key made the reboot request (ended {s['ended']}, requests {s['reboot_requests']})")


def scenario_happy_nor(args):
    """File mode on CFI NOR: two partitions written, the reboot requested, the progress screen full."""
    kernel = data(512 * 1024, 2)
    p6 = data(200000, 6)  # not a whole number of 64 KiB pieces: the last write is short
    pkg = package(args, "happy.rom", [(2, kernel), (6, p6)])
    s = run_vm(args, "happy_nor", pkg, [])
    check(s["exit"] == 0 and s["ended"] == "reboot", f"the run ended in a reboot (exit {s['exit']}, {s['ended']})")
    check(s["reboot_requests"] == ["/tmp/reboot2 -f"],
          f"one reboot request through /tmp/reboot2 ({s['reboot_requests']})")
    dump2 = check_partition(s, 2, kernel, 0x240000)
    dump6 = check_partition(s, 6, p6, 0x40000)
    check_untouched(s, [0, 1, 3, 4, 5, 7, 8])
    # The pflash file is the flash itself: what the kernel read back is what the chip holds.
    with open(os.path.join(s["out"], "nor0.img"), "rb") as f:
        nor = f.read()
    for mtd, dump in ((2, dump2), (6, dump6)):
        lay = s["layout"][f"mtd{mtd}"]
        check(nor[lay["offset"]:lay["offset"] + lay["size"]] == dump, f"the NOR bank holds mtd{mtd} as read back")
    log = text(s["out"], "syslog.log")
    check("unlock error" not in log, "MEMUNLOCK succeeds on CFI NOR")
    check("id 2: 20 bytes type 4 from 6 param1 2 param2 0" in text(s["out"], "ipc.log"),
          "id 2 heard that the flash will be written")
    screen = portrait(read(s["out"], "dev/fb0"))
    if check(screen is not None, "the framebuffer was read back"):
        check(bar_dots(screen) == len(BAR_FILL_COLUMNS), f"the progress bar is full ({bar_dots(screen)} dots)")
        expected = picture(os.path.join(args.resources, "Pictures", "Upgrading.bin"))
        x0, y0, x1, y1 = BAR_BOX
        off = sum(1 for y in range(PICTURE_H) for x in range(PICTURE_W)
                  if not (x0 <= x <= x1 and y0 <= y <= y1) and screen[y][x] != expected[y][x])
        check(off == 0, f"around the bar the panel shows the Upgrading picture ({off} pixels differ)")
    check(s["screen"] is not None, "the screen was written as a PNG")


def scenario_nand_bad_block(args):
    """mtd6 on NAND with a bad second block: the erase fails there (-82), mtd2 written before stays
    written, the failure screen waits for key 225."""
    kernel = data(512 * 1024, 2)
    p6 = data(3 * 65536, 6)  # whole NAND pages
    pkg = package(args, "nand.rom", [(2, kernel), (6, p6)])
    s = run_vm(args, "nand_bad_block", pkg, ["--nand-from", "6", "--bad-blocks", "mtd6=1",
                                             "--key", "225@when-log-matches:Burn Flash Failed!"])
    log = text(s["out"], "syslog.log")
    check(s["layout"]["mtd6"]["kind"] == "nand", "mtd6 is on NAND")
    check("attempt to erase a bad block at 0x00004000" in text(s["out"], "dmesg.log"),
          "the kernel refused to erase the bad block")
    check("UPD_MSG_FLASH_ERASE_ERR" in log and "burn flash failed!" in log, "the burn failed with the erase error")
    check("mtd6 unlock error" in log, "MEMUNLOCK is refused on NAND and only logged")
    check_partition(s, 2, kernel, 0x240000)
    dump6 = read(s["out"], "dev/mtd6")
    check(dump6 == b"\xff" * s["layout"]["mtd6"]["size"], "nothing was written to mtd6")
    check_untouched(s, [0, 1, 3, 4, 5, 7, 8])
    check("id 2: 20 bytes type 4 from 6 param1 4 param2 0" in text(s["out"], "ipc.log"),
          "id 2 heard that writing failed")
    screen = portrait(read(s["out"], "dev/fb0"))
    if check(screen is not None, "the framebuffer was read back"):
        check(0 < bar_dots(screen) < len(BAR_FILL_COLUMNS), f"the bar stopped part-way ({bar_dots(screen)} dots)")
    check_rebooted_by_key(s, "Burn Flash Failed!")


def scenario_refused_package(args):
    """A package for mtd7 (NAND, as on the device): the check has no range for it and refuses (-85)
    before any flash is touched; the failure screen waits for key 225, which reboots."""
    pkg = package(args, "refused.rom", [(7, data(128 * 1024, 7))])
    s = run_vm(args, "refused_package", pkg, ["--nand-from", "7", "--bad-blocks", "mtd7=1",
                                              "--key", "225@when-log-matches:Rom check Failed!"])
    log = text(s["out"], "syslog.log")
    check("mtd7 isnot exist!" in log and "rom pack check failed! ID:-85" in log, "the check refused with -85")
    check(s["mtd_changes"] == {}, f"no flash changed ({s['mtd_changes']})")
    check("id 2: 20 bytes type 4 from 6 param1 1 param2 0" in text(s["out"], "ipc.log"),
          "id 2 heard that the package was refused")
    screen = portrait(read(s["out"], "dev/fb0"))
    if check(screen is not None, "the framebuffer was read back"):
        expected = picture(os.path.join(args.resources, "Pictures", "Upgrading.bin"))
        check(screen != expected, "the panel shows a screen other than the plain progress picture")
    check_rebooted_by_key(s, "Rom check Failed!")


SCENARIOS = {
    "happy_nor": scenario_happy_nor,
    "nand_bad_block": scenario_nand_bad_block,
    "refused_package": scenario_refused_package,
}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("--devsim", required=True)
    p.add_argument("--rompack", required=True)
    p.add_argument("--upgrader", required=True)
    p.add_argument("--resources", required=True, help="the resources the root gets (devsim's default)")
    p.add_argument("--work", required=True)
    args = p.parse_args()
    prerequisites(args)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    SCENARIOS[args.scenario](args)
    if failures:
        print(f"{args.scenario}: {len(failures)} checks failed")
        sys.exit(1)
    print(f"{args.scenario}: passed")


if __name__ == "__main__":
    main()
