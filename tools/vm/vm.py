#!/usr/bin/env python3
"""The VM tier: runs the armhf upgrader on a real 32-bit ARM kernel under qemu-system-arm.

QEMU's vexpress-a9 board gives real CFI NOR flash (a pflash bank backed by a host file), a PL111
framebuffer and a PS/2 keyboard; the kernel adds NAND (nandsim) and RAM flash (mtdram). A device root
laid out by `devsim create` is packed into an initramfs with armhf busybox, dash, the modules and the
armhf upgrader; /init (init.sh) runs the command and writes the flash, the framebuffer and the logs as
a tar onto a virtio disk, which comes back here. scripts/vm.sh prepares the cache this reads.

    vm.py shell --cache DIR -- 'cat /proc/mtd'
    vm.py run --cache DIR --devsim PATH --upgrader PATH --out DIR [options] -- /basic/bin/upgrader /tmp/p.rom

Exit status of run: the command's status; 0 when the run ended in a reboot request; 124 on time-out;
125 when the VM did not run.
"""

import argparse
import json
import os
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MTD_COUNT = 9
FB_BYTES = 480 * 272 * 2
NOR_BANK = 64 << 20
NOR_ERASE = 256 << 10  # vexpress pflash: two 16-bit chips side by side, 128 KiB sectors each
NAND_ERASE = 16 << 10  # nandsim with the ids below: Samsung 32 MiB, 512-byte pages
NAND_PAGE = 512
NAND_IDS = "first_id_byte=0xec second_id_byte=0x75"
NAND_SIZE = 32 << 20
OLD_FLASH_BYTE = 0x5A  # what the NOR holds before a run, so erased blocks show as 0xFF
# The partition sizes of devsim's default profile (tools/devsim/sandbox/create.cpp), mtd0 to mtd8.
DEVICE_SIZES = [0x50000, 0x10000, 0x240000, 0xC50000, 0x80000, 0x10000, 0x40000, 0x100000, 0x100000]
# Debian's own modules the VM loads, by their path under kernel/.
DEBIAN_MODULES = [
    "drivers/mtd/mtd_blkdevs.ko",
    "drivers/mtd/mtdblock.ko",
    "drivers/mtd/nand/raw/nandsim.ko",
    "drivers/virtio/virtio_mmio.ko",
    "drivers/block/virtio_blk.ko",
    "drivers/input/serio/ambakmi.ko",
    "drivers/input/evdev.ko",
]
# Applets the VM's /init uses; a device run adds them to devsim's list.
INIT_APPLETS = ["insmod", "syslogd", "dmesg", "tar", "grep", "cut", "sleep", "kill", "mount", "cat", "dd",
                "readlink", "touch", "cp", "mkdir", "ln", "tr"]
SHELL_APPLETS = INIT_APPLETS + ["ls", "lsmod", "echo", "hexdump", "od", "uname", "sync", "head", "tail", "wc",
                                "sed", "awk", "cmp", "md5sum", "stat", "find", "ps", "free", "df"]
CARRIER_QCODES = ["f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"]


def fail(msg):
    print(f"vm: {msg}", file=sys.stderr)
    sys.exit(125)


def round_up(n, unit):
    return (n + unit - 1) // unit * unit


# ---- the cache that scripts/vm.sh fills -------------------------------------------------------


class Cache:
    def __init__(self, path):
        self.path = path
        info = os.path.join(path, "ready.json")
        if not os.path.exists(info):
            fail(f"{path} is not set up (run scripts/vm.sh setup)")
        with open(info) as f:
            self.info = json.load(f)
        self.kernel = os.path.join(path, self.info["kernel"])
        self.dtb = os.path.join(path, self.info["dtb"])
        self.modules = os.path.join(path, self.info["modules"])
        self.debian_modules = os.path.join(path, self.info["debian_modules"])
        self.busybox = os.path.join(path, self.info["busybox"])
        self.dash = os.path.join(path, self.info["dash"])
        self.vmhelper = os.path.join(path, self.info["vmhelper"])
        # Debian's armhf flash_erase, flashcp and nandwrite; a cache from before them has none.
        self.mtd_utils = os.path.join(path, self.info["mtd_utils"]) if "mtd_utils" in self.info else None


# ---- initramfs ---------------------------------------------------------------------------------


class Cpio:
    """A newc archive; the kernel unpacks concatenated ones in order, later entries winning."""

    def __init__(self):
        self.parts = []
        self.ino = 1

    def _entry(self, name, mode, data=b"", nlink=1):
        name_b = name.lstrip("/").encode() + b"\0"
        head = "070701" + "".join(
            f"{v:08X}"
            for v in (self.ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name_b), 0)
        )
        self.ino += 1
        blob = head.encode() + name_b
        blob += b"\0" * (-len(blob) % 4)
        blob += data
        blob += b"\0" * (-len(blob) % 4)
        self.parts.append(blob)

    def dir(self, name, mode=0o755):
        self._entry(name, stat.S_IFDIR | mode, nlink=2)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def tree(self, src, dest, skip=lambda rel: False):
        """Adds the regular files, folders and links under src at dest (FIFOs and sockets are not
        carried: the VM has real devices)."""
        for top, dirs, files in os.walk(src):
            rel_top = os.path.relpath(top, src)
            for name in sorted(dirs) + sorted(files):
                rel = os.path.normpath(os.path.join(rel_top, name))
                if skip(rel):
                    if name in dirs:
                        dirs.remove(name)
                    continue
                path = os.path.join(top, name)
                st = os.lstat(path)
                inside = f"{dest}/{rel}".lstrip("/")
                if stat.S_ISLNK(st.st_mode):
                    self.symlink(inside, os.readlink(path))
                elif stat.S_ISDIR(st.st_mode):
                    self.dir(inside, stat.S_IMODE(st.st_mode))
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        self.file(inside, f.read(), stat.S_IMODE(st.st_mode))

    def write(self, path):
        self._entry("TRAILER!!!", 0)
        with open(path, "wb") as f:
            for p in self.parts:
                f.write(p)


def needed_libs(binary, readelf):
    """The shared libraries an armhf program needs, with their own needs, as (name, host path)."""
    search = ["/usr/arm-linux-gnueabihf/lib", "/usr/lib/arm-linux-gnueabihf", "/lib/arm-linux-gnueabihf"]
    found = {}
    todo = [binary]
    while todo:
        out = subprocess.run([readelf, "-d", todo.pop()], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "(NEEDED)" not in line:
                continue
            name = line.split("[", 1)[1].split("]", 1)[0]
            if name in found:
                continue
            for d in search:
                p = os.path.join(d, name)
                if os.path.exists(p):
                    found[name] = os.path.realpath(p)
                    todo.append(found[name])
                    break
            else:
                fail(f"{binary} needs {name}, which is not in {search}")
    return found


def device_skip(rel):
    """What of a devsim root stays out of the VM: host binaries and libraries, the sandbox's stand-ins
    for devices and kernel files (the VM has the real ones)."""
    top = rel.split("/", 1)[0]
    return top in ("bin", "dev", "proc", ".proc", "sys", "usr", "lib", "lib64", "lib32", "config")


def add_system(c, cache, programs):
    """What every VM root has: busybox, dash as /bin/sh, the shared libraries of the armhf programs
    (dash's and the given ones), the modules, the helper and /init."""
    tools = os.environ.get("UPGRADER_CROSS_PREFIX", "arm-linux-gnueabihf-")
    with open(cache.busybox, "rb") as f:
        c.file("bin/busybox", f.read(), 0o755)
    with open(cache.dash, "rb") as f:
        c.file("bin/sh", f.read(), 0o755)
    libs = {}
    for program in [cache.dash] + programs:
        libs.update(needed_libs(program, tools + "readelf"))
    libs["ld-linux-armhf.so.3"] = os.path.realpath("/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3")
    for name, path in sorted(libs.items()):
        with open(path, "rb") as f:
            c.file(f"lib/{name}", f.read(), 0o755)
    for name in sorted(os.listdir(cache.modules)):
        if name.endswith(".ko"):
            with open(os.path.join(cache.modules, name), "rb") as f:
                c.file(f"lib/modules/extra/{name}", f.read())
    for rel in DEBIAN_MODULES:
        with open(os.path.join(cache.debian_modules, rel), "rb") as f:
            c.file(f"lib/modules/extra/{os.path.basename(rel)}", f.read())
    with open(cache.vmhelper, "rb") as f:
        c.file("vm/vmhelper", f.read(), 0o755)
    if cache.mtd_utils:
        c.dir("vm/bin")
        for name in sorted(os.listdir(cache.mtd_utils)):
            with open(os.path.join(cache.mtd_utils, name), "rb") as f:
                c.file(f"vm/bin/{name}", f.read(), 0o755)
    with open(os.path.join(HERE, "init.sh"), "rb") as f:
        c.file("init", f.read(), 0o755)


def add_applets(c, names):
    for a in names:
        # Never the ones that reboot or replace init, nor busybox's shell.
        if a not in ("reboot", "halt", "poweroff", "init", "sh"):
            c.symlink(f"bin/{a}", "busybox")


def build_base(cache, root, upgrader, stage, programs=()):
    """The initramfs of a device run: the root from devsim, armhf tools and the stripped upgrader, and
    further armhf programs as (host path, path inside)."""
    tools = os.environ.get("UPGRADER_CROSS_PREFIX", "arm-linux-gnueabihf-")
    c = Cpio()
    c.tree(root, "", skip=device_skip)
    for d in ("bin", "dev", "proc", "sys", "config", "lib", "lib/modules", "lib/modules/extra", "vm", "vm/dev",
              "vm/config"):
        c.dir(d)
    # /bin: the applet links devsim makes, and what the VM's own init needs besides.
    bindir = os.path.join(root, "bin")
    applets = [n for n in sorted(os.listdir(bindir)) if os.path.islink(os.path.join(bindir, n))]
    applets += [a for a in INIT_APPLETS if a not in applets]
    add_applets(c, applets)
    # The device's stand-in files for drivers outside this kernel (the store, the keypad LED).
    devdir = os.path.join(root, "dev")
    for name in ("configdata", "kpad_led"):
        p = os.path.join(devdir, name)
        if os.path.isfile(p):
            with open(p, "rb") as f:
                c.file(f"vm/dev/{name}", f.read(), 0o666)
    c.tree(os.path.join(root, "config"), "vm/config")
    # The upgrader stripped, as on the device.
    stripped = os.path.join(stage, "upgrader")
    subprocess.run([tools + "strip", "-o", stripped, upgrader], check=True)
    with open(stripped, "rb") as f:
        c.file("basic/bin/upgrader", f.read(), 0o755)
    for src, dest in programs:
        with open(src, "rb") as f:
            c.file(dest.lstrip("/"), f.read(), 0o755)
    add_system(c, cache, [upgrader] + [src for src, _ in programs])
    return c


def build_shell(cache):
    """A root of busybox and dash alone, for a plain command."""
    c = Cpio()
    for d in ("bin", "dev", "proc", "sys", "tmp", "lib", "lib/modules", "lib/modules/extra", "vm", "var"):
        c.dir(d)
    add_applets(c, SHELL_APPLETS)
    add_system(c, cache, [])
    return c


# ---- flash layout -----------------------------------------------------------------------------


class Layout:
    """Which MTD device is on which flash. mtd0 up to ram_from - 1 are NOR partitions, then RAM
    flash up to nand_from - 1, then NAND up to mtd8; the kernel numbers them in that order."""

    def __init__(self, ram_from, nand_from, bad_blocks, ram_erase, weak_blocks=None, weak_pages=None):
        if not 0 <= ram_from <= nand_from <= MTD_COUNT:
            fail("the layout needs 0 <= --ram-from <= --nand-from <= 9")
        self.kind = ["nor"] * ram_from + ["ram"] * (nand_from - ram_from) + ["nand"] * (MTD_COUNT - nand_from)
        self.erase = {"nor": NOR_ERASE, "ram": ram_erase, "nand": NAND_ERASE}
        self.size = [round_up(DEVICE_SIZES[i], self.erase[self.kind[i]]) for i in range(MTD_COUNT)]
        self.offset = []
        at = {"nor": 0, "ram": 0, "nand": 0}
        for i in range(MTD_COUNT):
            self.offset.append(at[self.kind[i]])
            at[self.kind[i]] += self.size[i]
        if at["nor"] > NOR_BANK or at["nand"] > NAND_SIZE:
            fail("the partitions do not fit the flash")
        self.ram_total = at["ram"]
        self.bad_blocks = bad_blocks  # {mtd: [block index inside the partition]}
        # {mtd: [(block or page inside the partition, how many erases or writes it takes)]}
        self.weak_blocks = weak_blocks or {}
        self.weak_pages = weak_pages or {}
        for mtd in list(bad_blocks) + list(self.weak_blocks) + list(self.weak_pages):
            if self.kind[mtd] != "nand":
                fail(f"bad and weak blocks are for NAND; mtd{mtd} is {self.kind[mtd]}")

    def parts(self, kind):
        return ",".join(f"{self.size[i] // 1024}k(mtd{i})" for i in range(MTD_COUNT) if self.kind[i] == kind)

    def scenario(self):
        nor = self.parts("nor")
        ram = self.parts("ram")
        mtdparts = ""
        if nor:
            mtdparts = f"nor:{nor}"
        if ram:
            mtdparts += (";" if mtdparts else "") + f"mtdram test device:{ram}"
        vals = {"MTDPARTS": mtdparts, "NOR_PARTS": nor}
        vals["MTDRAM"] = f"total_size={self.ram_total // 1024} erase_size={self.erase['ram'] // 1024}" if ram else ""
        nand = [i for i in range(MTD_COUNT) if self.kind[i] == "nand"]
        if nand:
            blocks = ",".join(str(self.size[i] // NAND_ERASE) for i in nand)
            bad = sorted(
                (self.offset[m] // NAND_ERASE) + b for m, lst in self.bad_blocks.items() for b in lst
            )
            vals["NANDSIM"] = f"{NAND_IDS} parts={blocks}" + (
                f" badblocks={','.join(map(str, bad))}" if bad else ""
            )
            # nandsim counts blocks and pages from the start of the chip.
            weak = [f"{self.offset[m] // NAND_ERASE + b}:{n}" for m, lst in self.weak_blocks.items() for b, n in lst]
            if weak:
                vals["NANDSIM"] += f" weakblocks={','.join(weak)}"
            weak = [f"{self.offset[m] // NAND_PAGE + p}:{n}" for m, lst in self.weak_pages.items() for p, n in lst]
            if weak:
                vals["NANDSIM"] += f" weakpages={','.join(weak)}"
        else:
            vals["NANDSIM"] = ""
        return vals

    def before(self, i):
        return bytes([OLD_FLASH_BYTE if self.kind[i] == "nor" else 0xFF]) * self.size[i]

    def describe(self):
        return " ".join(
            f"mtd{i}={self.kind[i]}:{self.size[i]:#x}/{self.erase[self.kind[i]] // 1024}k" for i in range(MTD_COUNT)
        )


# ---- the machine ------------------------------------------------------------------------------


class Machine:
    def __init__(self, cache, work, initrd, nor_image, console, verbose):
        self.cache = cache
        self.work = work
        self.initrd = initrd
        self.nor_image = nor_image
        self.console = console
        self.verbose = verbose
        # A socket path has at most 107 bytes; a build folder can be deeper than that.
        self.qmp_dir = tempfile.mkdtemp(prefix="vm-qmp-")
        self.qmp_path = os.path.join(self.qmp_dir, "qmp.sock")
        self.disk = os.path.join(work, "results.img")
        self.codes = []  # distinct key codes in the order the VM maps them onto F1, F2, ...
        self.done = False
        self.presses = []
        self.fast_idle = False  # guest time jumps over idle stretches (-icount sleep=off)
        self.memory = "512"  # MiB

    def run(self, timeout_s, cmdline_extra=""):
        if os.path.exists(self.qmp_path):
            os.unlink(self.qmp_path)
        with open(self.disk, "wb") as f:
            f.truncate(128 << 20)
        append = "console=ttyAMA0 rdinit=/init cryptomgr.notests fbcon=map:9 panic=-1 quiet loglevel=4 " + cmdline_extra
        cmd = [
            "qemu-system-arm", "-M", "vexpress-a9", "-m", self.memory, "-nodefaults", "-display", "none", "-no-reboot",
            "-serial", "stdio", "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-kernel", self.cache.kernel, "-dtb", self.cache.dtb, "-initrd", self.initrd, "-append", append,
            "-drive", f"if=pflash,format=raw,file={self.nor_image},index=0",
            "-drive", f"if=none,id=results,format=raw,file={self.disk}",
            "-device", "virtio-blk-device,drive=results",
        ]  # fmt: skip
        if self.fast_idle:
            # Guest time follows the instructions run and skips to the next timer when the guest is
            # idle: a program's long sleeps (the reboot watchdog's ten minutes) pass in moments.
            cmd += ["-icount", "shift=0,sleep=off"]
        if shutil.which("qemu-system-arm") is None:
            fail("qemu-system-arm is not installed (scripts/vm.sh setup installs it)")
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        start = self.start = time.monotonic()
        self.ready_s = self.done_s = self.broken = None
        log = open(self.console, "wb")
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=env)
        qmp = None
        reader = threading.Thread(target=self._read_console, args=(proc, log), daemon=True)
        self.key_requests = []
        self.lock = threading.Lock()
        reader.start()
        killed = False
        done_at = None
        try:
            while proc.poll() is None:
                if self.done and done_at is None:
                    done_at = time.monotonic()
                # The VM reboots itself after "done"; a kernel that hangs there is ended.
                if self.broken:
                    print(f"vm: {self.broken.strip()}", file=sys.stderr)
                if (time.monotonic() - start > timeout_s or (done_at and time.monotonic() - done_at > 5)
                        or self.broken):
                    proc.kill()
                    killed = True
                    break
                with self.lock:
                    wanted, self.key_requests = self.key_requests, []
                if wanted:
                    if qmp is None:
                        qmp = self._qmp_connect()
                    for code in wanted:
                        self._press(qmp, code)
                time.sleep(0.05)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            reader.join(timeout=5)
            log.close()
            if qmp:
                qmp.close()
            shutil.rmtree(self.qmp_dir, ignore_errors=True)
        return {"seconds": time.monotonic() - start, "killed": killed, "done": self.done,
                "qemu_status": proc.returncode, "ready_s": self.ready_s, "done_s": self.done_s}

    def _read_console(self, proc, log):
        for line in proc.stdout:
            log.write(line)
            log.flush()
            text = line.decode(errors="replace").rstrip("\r\n")
            if self.verbose:
                print(text, file=sys.stderr)
            if text.startswith("@@vm key "):
                with self.lock:
                    self.key_requests.append(int(text.split()[2]))
            elif "Failed to execute /init" in text or "Kernel panic" in text:
                self.broken = text
            elif text.startswith("@@vm ready"):
                self.ready_s = time.monotonic() - self.start
            elif text.startswith("@@vm done"):
                self.done = True
                self.done_s = time.monotonic() - self.start

    def _qmp_connect(self):
        for _ in range(100):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.qmp_path)
                f = s.makefile("rw")
                f.readline()  # the greeting
                self._qmp(f, {"execute": "qmp_capabilities"})
                return f
            except OSError:
                time.sleep(0.05)
        fail("cannot reach the QMP socket")

    def _qmp(self, f, req):
        f.write(json.dumps(req) + "\n")
        f.flush()
        while True:
            reply = json.loads(f.readline())
            if "return" in reply or "error" in reply:
                return reply

    def _press(self, f, code):
        if code not in self.codes:
            fail(f"the VM asked for key {code}, which the run did not list")
        qcode = CARRIER_QCODES[self.codes.index(code)]
        reply = self._qmp(f, {"execute": "send-key", "arguments": {"keys": [{"type": "qcode", "data": qcode}],
                                                                   "hold-time": 100}})
        self.presses.append({"code": code, "qcode": qcode, "reply": "error" not in reply})


def read_results(disk, out):
    with open(disk, "rb") as f:
        try:
            with tarfile.open(fileobj=f, mode="r:") as t:
                t.extractall(out)
        except tarfile.TarError as e:
            return str(e)
    return None


# ---- commands ---------------------------------------------------------------------------------


def scenario_text(vals):
    return "".join(f"{k}={shlex.quote(str(v))}\n" for k, v in vals.items())


def parse_key(text):
    code, _, when = text.partition("@")
    if not code.isdigit() or not when:
        fail(f"--key {text}: CODE@SECONDS or CODE@when-log-matches:TEXT")
    if when.startswith("when-log-matches:"):
        return int(code), f"{code} log {when[len('when-log-matches:'):]}"
    try:
        return int(code), f"{code} at {int(float(when))}"
    except ValueError:
        fail(f"--key {text}: CODE@SECONDS or CODE@when-log-matches:TEXT")


def cmd_shell(args):
    cache = Cache(args.cache)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    base = build_shell(cache)
    layout = Layout(MTD_COUNT, MTD_COUNT, {}, 64 << 10)
    vals = dict(layout.scenario(), SHELL_CMD=" ".join(args.command), COMMAND="", TIMEOUT=0, GRACE=0, LISTEN="")
    base.file("vm/scenario", scenario_text(vals).encode())
    base.file("vm/keys", b"")
    initrd = os.path.join(work, "initrd.cpio")
    base.write(initrd)
    nor = os.path.join(work, "nor0.img")
    with open(nor, "wb") as f:
        f.write(b"\xff" * NOR_BANK)
    m = Machine(cache, work, initrd, nor, os.path.join(work, "console.log"), args.verbose)
    r = m.run(args.timeout + 60)
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    err = read_results(m.disk, out)
    try:
        with open(os.path.join(out, "var/log/devsim/command.out"), "rb") as f:
            sys.stdout.buffer.write(f.read())
        with open(os.path.join(out, "var/log/devsim/status")) as f:
            status = int(f.read().strip() or 1)
    except OSError:
        print(f"vm: no result came back ({err or 'no status'}); console: {m.console}", file=sys.stderr)
        return 125
    print(f"vm: boot, command and read-back took {r['seconds']:.1f} s", file=sys.stderr)
    return status


def changed_bytes(a, b):
    n = abs(len(a) - len(b))
    step = 4096
    for at in range(0, min(len(a), len(b)), step):
        x, y = a[at:at + step], b[at:at + step]
        if x != y:
            n += sum(1 for p, q in zip(x, y) if p != q)
    return n


def cmd_run(args):
    t0 = time.monotonic()
    cache = Cache(args.cache)
    out = os.path.abspath(args.out)
    work = os.path.join(out, ".work")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(work)
    bad = {}
    for item in args.bad_blocks:
        name, _, lst = item.partition("=")
        if not name.startswith("mtd") or not name[3:].isdigit() or not lst:
            fail(f"--bad-blocks {item}: mtdN=LIST")
        bad[int(name[3:])] = [int(x) for x in lst.split(",")]
    ram_from = args.nand_from if args.ram_from is None else args.ram_from
    weak = {"blocks": {}, "pages": {}}
    for kind, items in (("blocks", args.weak_blocks), ("pages", args.weak_pages)):
        for item in items:
            name, _, lst = item.partition("=")
            try:
                weak[kind][int(name[3:])] = [tuple(int(v) for v in x.split(":")) for x in lst.split(",")]
            except ValueError:
                fail(f"--weak-{kind} {item}: mtdN=WHERE:COUNT,...")
    layout = Layout(ram_from, args.nand_from, bad, args.ram_erase_kib * 1024, weak["blocks"], weak["pages"])

    # The device root, laid out by devsim exactly as for the host tier.
    root = os.path.join(work, "root")
    create = [args.devsim, "create", root, "--upgrader", args.upgrader] + args.create_arg
    if args.resources:
        create += ["--resources", args.resources]
    if subprocess.run(create).returncode != 0:
        fail("devsim create failed")
    if args.hwver and subprocess.run([args.devsim, "devinfo", root, "hwver", args.hwver]).returncode != 0:
        fail("devsim devinfo hwver failed")
    for item in args.devinfo:
        name, _, value = item.partition("=")
        if subprocess.run([args.devsim, "devinfo", root, "set", name, value]).returncode != 0:
            fail(f"devsim devinfo set {name} failed")
    for item in args.put:
        src, _, dest = item.partition(":")
        if not dest.startswith("/"):
            fail(f"--put {item}: HOST:/PATH")
        target = os.path.join(root, dest.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(src, target)

    programs = []
    for item in args.program:
        src, _, dest = item.partition(":")
        if not dest.startswith("/") or not os.path.isfile(src):
            fail(f"--program {item}: HOST:/PATH of an armhf program")
        programs.append((src, dest))
    base = build_base(cache, root, args.upgrader, work, programs)
    keys = [parse_key(k) for k in args.key]
    codes = []
    for code, _ in keys:
        if code not in codes:
            codes.append(code)
    if len(codes) > len(CARRIER_QCODES):
        fail("too many distinct key codes")
    vals = dict(layout.scenario(), COMMAND=" ".join(shlex.quote(a) for a in args.command), TIMEOUT=args.timeout,
                GRACE=args.grace, LISTEN=" ".join(str(i) for i in args.listen), SHELL_CMD="",
                POLL=2 if args.fast_idle else 0.2)
    base.file("vm/scenario", scenario_text(vals).encode())
    base.file("vm/keys", "".join(line + "\n" for _, line in keys).encode())
    # The shell execs the command, so the process the VM watches is the command itself.
    base.file("vm/command", ("exec " + " ".join(shlex.quote(a) for a in args.command) + "\n").encode())
    initrd = os.path.join(work, "initrd.cpio")
    base.write(initrd)

    # The NOR bank: old contents in every NOR partition, erased flash elsewhere.
    nor = os.path.join(out, "nor0.img")
    image = bytearray(b"\xff" * NOR_BANK)
    for i in range(MTD_COUNT):
        if layout.kind[i] == "nor":
            image[layout.offset[i]:layout.offset[i] + layout.size[i]] = layout.before(i)
    with open(nor, "wb") as f:
        f.write(image)
    prepared = time.monotonic()

    m = Machine(cache, work, initrd, nor, os.path.join(out, "console.log"), args.verbose)
    m.codes = codes
    m.fast_idle = args.fast_idle
    r = m.run(args.timeout + 90)
    err = read_results(m.disk, out)
    logs = os.path.join(out, "var/log/devsim")

    def text(name):
        try:
            with open(os.path.join(logs, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    if not os.path.isdir(logs):
        print(f"vm: no result came back from the VM ({err or 'empty disk'}); console: {m.console}", file=sys.stderr)
        return 125
    ended = text("ended").strip()
    status = text("status").strip()
    reboots = [line for line in text("reboot.log").splitlines() if line]
    notices = [line for line in text("ipc.log").splitlines() if line]
    changes = []
    for i in range(MTD_COUNT):
        p = os.path.join(out, f"dev/mtd{i}")
        if os.path.exists(p):
            with open(p, "rb") as f:
                n = changed_bytes(f.read(), layout.before(i))
            if n:
                changes.append((i, n))
    shot = os.path.join(out, "screen.png")
    shot_ok = subprocess.run([args.devsim, "shot", out, shot]).returncode == 0
    done = time.monotonic()

    summary = {
        "ended": ended,
        "status": int(status) if status.lstrip("-").isdigit() else None,
        "reboot_requests": reboots,
        "ipc_notices": len(notices),
        "mtd_changes": {f"mtd{i}": n for i, n in changes},
        "layout": {f"mtd{i}": {"kind": layout.kind[i], "offset": layout.offset[i], "size": layout.size[i],
                               "erasesize": layout.erase[layout.kind[i]]} for i in range(MTD_COUNT)},
        "old_nor_byte": OLD_FLASH_BYTE,
        "keys_pressed": m.presses,
        "screen": shot if shot_ok else None,
        "seconds": {"prepare": round(prepared - t0, 2), "vm": round(r["seconds"], 2),
                    "boot": r["ready_s"] and round(r["ready_s"], 2),
                    "run_and_dump": r["ready_s"] and r["done_s"] and round(r["done_s"] - r["ready_s"], 2),
                    "read_back": round(done - prepared - r["seconds"], 2)},
    }
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)

    print(f"layout: {layout.describe()}")
    if ended == "reboot":
        print("result: rebooted")
    elif ended == "timeout":
        print("result: timed out")
    else:
        print(f"result: exit status {status}")
    print(f"reboot requests: {len(reboots)}")
    for line in reboots:
        print(f"  {line}")
    print(f"ipc notices: {len(notices)}")
    print("mtd changed:" + ("".join(f" mtd{i} {n} bytes;" for i, n in changes) or " none"))
    for line in text("syslog.log").splitlines():
        if "unlock error" in line:
            print(f"notice: {line.split(': ', 1)[-1].strip()}")
    print(f"keys pressed: {len(m.presses)}")
    print(f"screen: {shot if shot_ok else 'not written'}")
    t = summary["seconds"]
    print(f"time: prepare {t['prepare']} s, boot to devices {t['boot']} s, run and dump {t['run_and_dump']} s,"
          f" whole VM {t['vm']} s, read-back {t['read_back']} s")
    if not r["done"]:
        print(f"vm: the VM did not finish in order (console: {m.console})", file=sys.stderr)
    if ended == "reboot":
        return 0
    if ended == "timeout":
        return 124
    return int(status) & 0xFF if status.lstrip("-").isdigit() else 125


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="what", required=True)
    s = sub.add_parser("shell", help="boot and run one shell command")
    s.add_argument("--cache", required=True)
    s.add_argument("--work", default="build/vm/shell")
    s.add_argument("--timeout", type=int, default=60)
    s.add_argument("--verbose", action="store_true")
    s.add_argument("command", nargs="+")
    r = sub.add_parser("run", help="run a command on a device root in the VM")
    r.add_argument("--cache", required=True)
    r.add_argument("--devsim", required=True, help="the host build's devsim (lays out the root, makes the PNG)")
    r.add_argument("--upgrader", required=True, help="the armhf upgrader (linux backend)")
    r.add_argument("--resources", help="copied into /app/resources (default: devsim's)")
    r.add_argument("--out", required=True, help="results: dev/mtdN, dev/fb0, var/log/devsim, screen.png")
    r.add_argument("--create-arg", action="append", default=[], help="passed on to devsim create")
    r.add_argument("--hwver", help="the hardware-version text of the store")
    r.add_argument("--devinfo", action="append", default=[], help="NAME=VALUE device variable")
    r.add_argument("--put", action="append", default=[], help="HOST:/PATH, a file copied into the root")
    r.add_argument("--ram-from", type=int, help="first MTD on RAM flash (mtdram); default: none")
    r.add_argument("--nand-from", type=int, default=MTD_COUNT, help="first MTD on NAND (nandsim)")
    r.add_argument("--ram-erase-kib", type=int, default=64)
    r.add_argument("--bad-blocks", action="append", default=[], help="mtdN=LIST, NAND blocks inside mtdN")
    r.add_argument("--weak-blocks", action="append", default=[],
                   help="mtdN=BLOCK:ERASES,..., NAND blocks inside mtdN that refuse the erase after ERASES erases")
    r.add_argument("--weak-pages", action="append", default=[],
                   help="mtdN=PAGE:WRITES,..., NAND pages inside mtdN that refuse the write after WRITES writes")
    r.add_argument("--program", action="append", default=[],
                   help="HOST:/PATH, an armhf program copied into the root with the libraries it needs")
    r.add_argument("--fast-idle", action="store_true",
                   help="guest time skips idle stretches (long sleeps pass at once; keys then come late)")
    r.add_argument("--key", action="append", default=[], help="CODE@SECONDS or CODE@when-log-matches:TEXT")
    r.add_argument("--listen", type=int, action="append", default=[], help="IPC id whose datagrams are recorded")
    r.add_argument("--timeout", type=int, default=120)
    r.add_argument("--grace", type=float, default=1.0)
    r.add_argument("--verbose", action="store_true")
    r.add_argument("command", nargs="+")
    suite.add_parser(sub)
    args = p.parse_args()
    if hasattr(args, "func"):
        sys.exit(args.func(args))
    sys.exit(cmd_shell(args) if args.what == "shell" else cmd_run(args))


if __name__ == "__main__":
    import suite  # the whole cross-built suite in VMs (tools/vm/suite.py)

    main()
