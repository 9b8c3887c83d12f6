#!/usr/bin/env python3
"""The field's own yardstick on real flash: the same 12 MiB burned into mtd3 by the upgrader's burner
(without a UI, and with the progress screen) and by Debian's armhf mtd-utils doing the same job
(flash_erase, then flashcp on NOR and RAM flash, nandwrite on NAND), in the VM on CFI NOR, mtdram and
nandsim. A logged figure, not a test: prints one line per flash and the ratios.

    yardstick.py --cache DIR --devsim PATH --upgrader PATH --burn PATH [--rounds N] [--flash nor,ram,nand]

--burn is the armhf vm_burn (the armhf build's tests/vm_burn); scripts/vm.sh yardstick fills in
the paths of this tree's builds.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 12 << 20
ERASE = {"nor": 256 << 10, "ram": 64 << 10, "nand": 16 << 10}  # as vm.py lays the flash out
LAYOUT = {"nor": [], "ram": ["--ram-from", "3"], "nand": ["--nand-from", "3"]}


def other_tools(flash):
    """The same job with mtd-utils: erase the blocks the data needs, then write it."""
    erase = f"/vm/bin/flash_erase -q /dev/mtd3 0 {SIZE // ERASE[flash]}"
    if flash == "nand":
        return f"{erase} && /vm/bin/nandwrite -q /dev/mtd3 /tmp/y.bin"
    return f"{erase} && /vm/bin/flashcp /tmp/y.bin /dev/mtd3"


def measure(args, flash, image, work):
    out = os.path.join(work, flash)
    cmd = [sys.executable, os.path.join(HERE, "vm.py"), "run", "--cache", args.cache, "--devsim", args.devsim,
           "--upgrader", args.upgrader, "--out", out, "--program", f"{args.burn}:/vm/burn",
           "--put", f"{image}:/tmp/y.bin", "--timeout", "1500"] + LAYOUT[flash] + [
           "--", "/vm/burn", "bench", "3", "/tmp/y.bin", str(args.rounds), other_tools(flash)]
    subprocess.run(cmd, stdout=subprocess.DEVNULL)
    try:
        with open(os.path.join(out, "var/log/devsim/command.out")) as f:
            text = f.read()
    except OSError:
        text = ""
    m = re.search(r"burn ([\d.]+) s, burn with the progress screen ([\d.]+) s, other tools ([\d.]+) s.*; "
                  r"(\d+) redraws alone ([\d.]+) s", text)
    if not m:
        print(f"{flash}: no figures ({text.strip() or 'no output'}; see {out})", file=sys.stderr)
        return None
    parts = re.search(r"bench one redraw: (.*)", text)
    return tuple(float(v) for v in m.groups()) + (parts.group(1) if parts else "",)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cache", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--upgrader", required=True)
    p.add_argument("--burn", required=True)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--flash", default="nor,ram,nand")
    p.add_argument("--work", default="build/vm/yardstick")
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=args.work, suffix=".bin", delete=False) as f:
        f.write(bytes((i * 31 + (i >> 16)) & 0xFF for i in range(SIZE)))
        image = f.name
    status = 0
    try:
        for flash in args.flash.split(","):
            r = measure(args, flash, image, args.work)
            if not r:
                status = 1
                continue
            burn, burn_ui, other, redraws, redraws_s, parts = r
            print(f"yardstick {flash}: 12 MiB into mtd3, mean of {args.rounds}: burn_flash {burn:.2f} s, "
                  f"with the progress screen {burn_ui:.2f} s, mtd-utils {other:.2f} s; "
                  f"ratio {burn / other:.2f} without the UI, {burn_ui / other:.2f} with it; "
                  f"its {int(redraws)} redraws alone {redraws_s:.2f} s")
            if parts:
                print(f"yardstick {flash}: one redraw: {parts}")
    finally:
        os.unlink(image)
    return status


if __name__ == "__main__":
    sys.exit(main())
