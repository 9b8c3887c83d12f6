#!/usr/bin/env python3
"""Whole runs of the armhf upgrader on a real ARM kernel (tools/vm/vm.py), one per way a run ends,
checked as the host tier checks its devsim runs: the result, the syslog lines that matter, the IPC
notices in order, killapps, the reboot requests, the flash against the package, the screen's pixels
and the key that reboots.

    vm_scenarios.py SCENARIO --devsim PATH --rompack PATH --screen PATH --upgrader PATH
                    --armhf-build DIR --resources DIR --work DIR
    vm_scenarios.py --list

Exit status 0 passed, 1 failed, 77 skipped (the reason is printed: no qemu, no prepared cache, no
armhf build).
"""

import argparse
import dataclasses
import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish, skip  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
VM = os.path.join(HERE, "..", "..", "tools", "vm", "vm.py")
HWVER = "50.79.0.0.1.0.0.0"  # model 50, OEM 79, match id 1
# The installed RomVersion: the legacy model number first, so a burn from shared memory also marks
# LINEKEY8 as unused; the package is one newer.
ROM_VERSION = "40.1.3.0.1"
PACKAGE_VERSION = "1.3.0.2"
INSTALLED_VERSION = "1.3.0.1"
PACKAGE = "/tmp/p.rom"
UPGRADER = "/basic/bin/upgrader"
PRODUCER = "/vm/shm_producer"
BURN = "/vm/burn"
LOGS = "var/log/devsim"
MTD_COUNT = 9
PIECE = 0x10000  # the burner's write size
# The check record's ranges (the upgrader's own table): mtd5, mtd7 and mtd8 have none.
RANGE_END = {0: 0x4F000, 1: 0x1000, 2: 0x240000, 3: 0xC50000, 4: 0x50000, 6: 0x40000}
REBOOT2 = ["/tmp/reboot2 -f"]

def cache_dir():
    return os.environ.get("UPGRADER_VM_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "upgrader-vm"
    )


def is_armhf(path):
    with open(path, "rb") as f:
        head = f.read(20)
    return head[:5] == b"\x7fELF\x01" and struct.unpack_from("<H", head, 18)[0] == 40


def prerequisites(args):
    if shutil.which("qemu-system-arm") is None:
        skip("qemu-system-arm is not installed (scripts/vm.sh setup installs it)")
    probe = subprocess.run(["qemu-system-arm", "-M", "help"], capture_output=True, text=True)
    if probe.returncode != 0 or "vexpress-a9" not in probe.stdout:
        skip("qemu-system-arm does not run here or has no vexpress-a9 board")
    if not os.path.exists(os.path.join(cache_dir(), "ready.json")):
        skip(f"the VM cache {cache_dir()} is not prepared (run scripts/vm.sh setup)")
    for program in (args.upgrader, args.producer, args.burn):
        if not os.path.exists(program):
            skip(f"no armhf program at {program} (scripts/cross.sh builds it)")
        if not is_armhf(program):
            skip(f"{program} is not a 32-bit ARM program")
    for tool in ("arm-linux-gnueabihf-strip", "arm-linux-gnueabihf-readelf"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/cross.sh installs it)")


# ---- packages ---------------------------------------------------------------------------------


def data(size, seed):
    """Bytes that are never 0xFF, so written flash always differs from erased flash (as the host
    tier's scenarios make them)."""
    return bytes((i * 31 + seed + i // 251) % 251 for i in range(size))


def flash(pid, size, seed):
    return {"id": pid, "data": data(size, seed)}


def map_text(skip_index=-1):
    """A partition map in which every partition lies in the flash window (so each differs from the
    check record, whose entries start at 0)."""
    lines = ["[mtd]"]
    for i in range(MTD_COUNT):
        if i != skip_index:
            lines.append(f"mtd{i}=0x{0x90000000 + 0x80000 * i:08x},0x{0x90080000 + 0x80000 * i:08x}")
    return "\n".join(lines) + "\n"


def partition_map(text):
    return {"id": 255, "type": 2, "data": text.encode()}


def tool(version):
    """The upgrader-tool partition: the armhf upgrader itself, stripped, in another version."""
    return {"id": 255, "type": 1, "version": version, "tool": True}


def build_package(args, name, parts, device_id=50, version=PACKAGE_VERSION):
    cmd = [args.rompack, "build", "-o", os.path.join(args.work, name), "--device-id", str(device_id),
           "--match-list", "1", "--rom-version", version]
    for n, p in enumerate(parts):
        path = os.path.join(args.work, f"{name}.{n}")
        if p.get("tool"):
            subprocess.run(["arm-linux-gnueabihf-strip", "-o", path, args.upgrader], check=True)
        else:
            with open(path, "wb") as f:
                f.write(p["data"])
        fields = f"id={p['id']}"
        if "type" in p:
            fields += f",type={p['type']}"
        if "version" in p:
            fields += f",version={p['version']}"
        cmd += ["--partition", f"{fields},file={path}"]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(args.work, name)


# ---- the scenarios ----------------------------------------------------------------------------


@dataclasses.dataclass
class Scenario:
    doc: str
    parts: list = dataclasses.field(default_factory=lambda: [flash(2, 70000, 1)])
    device_id: int = 50
    version: str = PACKAGE_VERSION
    mode: str = "file"  # file, shm (a producer in the VM fills the segment) or direct
    state: int = 0  # the segment's state word
    command: str = None  # a shell line instead of the mode's command
    vm: list = dataclasses.field(default_factory=list)  # further vm.py run options
    # Files put into the root besides the package, path inside: bytes; None: the package built for
    # another model, which the check refuses.
    files: dict = dataclasses.field(default_factory=dict)
    # What the run must show.
    ended: str = "reboot"  # reboot, exit or timeout
    status: int = None  # the exit status, for ended == exit
    reboots: list = dataclasses.field(default_factory=lambda: list(REBOOT2))  # None: any, all plain
    lines: list = dataclasses.field(default_factory=list)  # syslog texts, in this order
    absent: list = dataclasses.field(default_factory=list)
    ipc: list = dataclasses.field(default_factory=list)  # "type/param1" of each notice to id 2
    killapps: bool = True
    written: dict = None  # mtd: bytes of its partition's data written; None: all of every partition
    flash: bool = True  # whether the flash is checked as above (else the scenario's own check does)
    verify: bool = None  # devsim verify finds every flash partition written; None: when all written
    screen: tuple = None  # what vm_screen finds on the panel at the end; None: not checked
    key: int = None  # the key the run pressed (the --key options in vm ask for it)
    extra: object = None  # a further check of the run: f(args, run)


def key_on(code, text):
    return ["--key", f"{code}@when-log-matches:{text}"]


FAILURE_SCREEN = "Do ShowUpgradingFailedInfo"
COUNTDOWN_SCREEN = "Do ShowUpgradingAutop2FailedInfoWithID"
KEY_225 = key_on(225, FAILURE_SCREEN)


def failure_end(text, code, lines, ipc, killapps=False, vm=()):
    """A failure that ends on its screen: the ending lines, key 225 and the screen with "Rebooting..."."""
    return dict(lines=lines + ["UPDRADER_ERROR_1", text, FAILURE_SCREEN, "Do reboot, reboot_copy_state:0"],
                ipc=ipc, killapps=killapps, key=225, vm=list(vm) + KEY_225, written={},
                screen=("failure", text, str(code), "Rebooting..."))


def countdown_end(code, lines, ipc, killapps=False, key=35, vm=()):
    """A failure that ends on the countdown screen, which reboots on key 35 and on key 225."""
    return dict(lines=lines + ["UPDRADER_ERROR_1", COUNTDOWN_SCREEN, "Do reboot, reboot_copy_state:0"],
                absent=[FAILURE_SCREEN], ipc=ipc, killapps=killapps, key=key,
                vm=list(vm) + key_on(key, COUNTDOWN_SCREEN), written={}, screen=("countdown", str(code)))


SHM_LINES = ["argc:1 argv:/basic/bin/upgrader", "locked upgrader_process", "mem_addr:0x", "wait lock memory_semid",
             "locked memory_semid", "rom_addr:", "locked burn_flash_semid", "config_deleteLineKey8 excute",
             "Do reboot, reboot_copy_state:0", "detach the shared memory", "upgrader-1 completed!"]
FILE_LINES = ["argc:2 argv:/basic/bin/upgrader /tmp/p.rom", "locked upgrader_process", "kernel_support is :0",
              "locked burn_flash_semid", "Do reboot, reboot_copy_state:0", "upgrader-1 completed!"]
DIRECT_LINES = ["argc:3 argv:/basic/bin/upgrader /tmp/p.rom", "start:", "Init basicUI, Version 2.0.0.11",
                "rom upgrader completed!", "Do reboot, reboot_copy_state:0"]
DIRECT_ABSENT = ["UPGRADER_BIN", "wait lock", "kernel_support is", "mtd_config", FAILURE_SCREEN]
TWO_PARTS = [flash(2, 512 * 1024, 2), flash(6, 200000, 6)]  # mtd6's last write is short
ALL_RAM = ["--ram-from", "0"]
THREE_ARGUMENTS = f"{UPGRADER} {PACKAGE} a b"
NAND_ERASE_REFUSED = ["--nand-from", "2", "--weak-blocks", "mtd2=0:0"]  # mtd2's first block takes no erase


# Guest time skips the sleeps, so the lines after the reboot request (REBOOT_WAIT_S later) come too.
FAST_TAIL = ["--fast-idle", "--grace", "12"]


def success(mode, state=0, **kw):
    lines = {"file": FILE_LINES, "shm": SHM_LINES, "direct": DIRECT_LINES}[mode]
    base = dict(mode=mode, state=state, lines=lines, vm=list(FAST_TAIL), ipc=[] if mode == "direct" else ["4/2"],
                absent=DIRECT_ABSENT if mode == "direct" else ["UPDRADER_ERROR"], screen=("progress", "100"),
                files={"/config/upgrader_autop": b"1\n"}, extra=check_success_files)
    base["vm"] += kw.pop("vm", [])
    base.update(kw)
    return base


def check_success_files(args, run):
    """The settings a burn leaves: the sync flag; the autoprovision marker gone after a burn from a
    file or the segment; LINEKEY8 marked unused after a burn from the segment only."""
    s = run["scenario"]
    check(b"UpgradeSync=1" in read(run["out"], "config/Phone/General/Setting.conf"), "UpgradeSync=1 is set")
    marker = read(run["out"], "config/upgrader_autop")
    check((marker == b"") == (s.mode != "direct"),
          f"the autoprovision marker is {'kept' if s.mode == 'direct' else 'gone'} after the burn")
    keys = read(run["out"], "config/Phone/Key/ProgramableKey.conf")
    check((b"LINEKEY8_NOUSED" in keys) == (s.mode == "shm"),
          "LINEKEY8 is marked unused after a burn from the segment only")


def pids_in(log):
    pids = []
    for line in log:
        at = line.find("upgrader[")
        if at >= 0:
            pid = line[at:line.index("]", at) + 1]
            if pid not in pids:
                pids.append(pid)
    return pids


def lines_of(log, pid):
    return [line for line in log if pid + ":" in line]


def check_second_upgrader(args, run):
    log = syslog(run)
    pids = pids_in(log)
    if not check(len(pids) == 2, f"two upgraders logged ({pids})"):
        return
    in_order(lines_of(log, pids[0]), ["locked upgrader_process", "rom pack check failed! ID:-95", FAILURE_SCREEN],
             "the first")
    second = lines_of(log, pids[1])
    in_order(second, ["argc:2 argv:/basic/bin/upgrader /tmp/p.rom", "wait lock upgrader_process",
                      "lock upgrader_process failed"], "the second")
    check(not any("start:" in line for line in second), "the second never starts")
    check(text(run, "second.status").strip() == "0", "the second ended with 0")


def check_handover(args, run):
    log = syslog(run)
    pids = pids_in(log)
    if not check(len(pids) == 2, f"the upgrader and its tool logged ({pids})"):
        return
    first = lines_of(log, pids[0])
    in_order(first, ["locked upgrader_process", "ppartition_addr->partition_type:1",
                     "upgrader_tool_check path:/basic/bin/upgrader version:1.0.0.62",
                     "upgrader_tool_check /tmp/upgrader_tool exist", "UPDRADER_ERROR_3"], "the first")
    check(not any("locked burn_flash_semid" in line for line in first), "the first never burns")
    in_order(lines_of(log, pids[1]), ["argc:2 argv:/tmp/upgrader_tool /tmp/p.rom",
                                      "UPGRADER_BIN /basic/bin/upgrader argv[0] /tmp/upgrader_tool",
                                      "locked upgrader_tool_process", "start:",
                                      "upgrader_tool_check path:/tmp/upgrader_tool version:1.0.0.62",
                                      "locked burn_flash_semid", "Do reboot, reboot_copy_state:0"], "the tool")
    check(text(run, "first.status").strip() == "0", "the first ended with 0")


def check_watchdog(args, run):
    """The watchdog's line, "upgrader <source line> reboot", then the plain reboot it asks for."""
    log = syslog(run)
    at = next((i for i, line in enumerate(log) if "]  upgrader " in line and line.endswith(" reboot")), None)
    check(at is not None, "the watchdog logged its reboot")
    if at is not None:
        in_order(log[at:], ["Do reboot, reboot_copy_state:1"], "after the watchdog")


def check_countdown_timer(args, run):
    log = syslog(run)
    check(not any("]  upgrader " in line and line.endswith(" reboot") for line in log), "the watchdog never fired")


def check_burner_ids_7_8(args, run):
    """Ids 7 and 8 on NAND: a block the kernel will not erase is passed over by the erase and by the
    write (no data lands on a block that was not erased), and a piece it will not write moves the
    data to the next piece."""
    out = text(run, "command.out")
    check(out.count("rc 0\n") == 2, f"both burns succeeded ({out.strip()!r})")
    check("attempt to erase a bad block at 0x00004000" in text(run, "dmesg.log"), "the kernel refused the bad block")
    in_order(syslog(run), ["Erase /dev/mtd7 Skipp bad block at 1, start_block:0 end_block:40",
                           "Write /dev/mtd8 Skipp bad block at 2, start_block:0 end_block:40"], "the burner")
    d7, d8 = read(run["out"], "dev/mtd7"), read(run["out"], "dev/mtd8")
    # Piece 0 holds the unerased block 1, so the data start at piece 1.
    check(d7[PIECE:PIECE + 0x40000] == BURN_7, "mtd7 holds its data from the piece after the unerased block")
    for piece, at in enumerate([0, 1, 3, 4]):
        check(d8[at * PIECE:(at + 1) * PIECE] == BURN_8[piece * PIECE:(piece + 1) * PIECE],
              f"mtd8 holds data piece {piece} at piece {at}")
    # nandsim programs the page that it then reports failed, as a real chip may leave it.
    check(d8[2 * PIECE + 512:3 * PIECE] == b"\xff" * (PIECE - 512),
          "the piece that refused the write stays erased past the failed page")


BURN_7 = data(0x40000, 7)
BURN_8 = data(0x40000, 8)

SCENARIOS = {
    "file_nor": Scenario("File mode on CFI NOR: two partitions written, the reboot requested, the bar full.",
                         **success("file", parts=TWO_PARTS)),
    "file_ram": Scenario("File mode on RAM flash (mtdram).", **success("file", parts=TWO_PARTS, vm=ALL_RAM)),
    "shm_state_0": Scenario("A producer in the VM hands the package over in shared memory.", **success("shm")),
    "shm_state_2": Scenario("State word 2: the applications keep running.", **success("shm", 2, killapps=False)),
    "shm_state_minus_3": Scenario("State word -3: the applications keep running.",
                                  **success("shm", -3, killapps=False)),
    "direct": Scenario("Direct mode: no locks, no broadcasts, the marker stays.", **success("direct")),
    "shm_state_minus_1": Scenario(
        "State word -1: the producer failed; the failure screen waits for key 225.", mode="shm", state=-1,
        **failure_end("Load Rom Failed!", -199,
                      ["locked memory_semid", "upgrader_state is failed", "upgrader_state:ffffffff"], ["3/0"])),
    "shm_state_minus_2_key_35": Scenario(
        "State word -2: the countdown screen; key 35 reboots.", mode="shm", state=-2,
        **countdown_end(-199, ["upgrader_state is failed", "upgrader_state:fffffffe"], ["3/0"])),
    "countdown_timer": Scenario(
        "The countdown reboots by itself after sixty seconds (guest time skips the idle wait).", mode="shm",
        state=-2, vm=["--fast-idle", "--timeout", "300"], written={}, ipc=["3/0"], killapps=False, reboots=None,
        lines=["upgrader_state is failed", "UPDRADER_ERROR_1", COUNTDOWN_SCREEN, "Do reboot, reboot_copy_state:1"],
        absent=[FAILURE_SCREEN], screen=("countdown", "-199"), extra=check_countdown_timer),
    "watchdog": Scenario(
        "Without the keypad the failure screen stays and the watchdog reboots after ten minutes (guest time "
        "skips the idle wait).", command=f"rm /dev/input/event0; exec {THREE_ARGUMENTS}",
        vm=["--fast-idle", "--timeout", "1200"], written={}, ipc=["3/0"], killapps=False, reboots=None,
        lines=["usage: /basic/bin/upgrader  or  /basic/bin/upgrader rom_file", "UPDRADER_ERROR_1",
               "failed to open /dev/input/event0", "Do reboot, reboot_copy_state:1"],
        screen=("failure", "Upgrade Failed!", "-200"), extra=check_watchdog),
    "same_version": Scenario(
        "The installed version from the segment: \"Same Rom Version!\".", mode="shm", version=INSTALLED_VERSION,
        **failure_end("Same Rom Version!", -86, ["UPD_MSG_ROM_VERSION_SAME", "UPDRADER_ERROR_3",
                                                 "detach the shared memory", "upgrader_state:0"], ["4/6", "3/0"])),
    "no_segment": Scenario(
        "Shared-memory mode with no producer: no segment in the VM's IPC namespace.", command=f"exec {UPGRADER}",
        **failure_end("Get shm Failed!", -198, ["locked upgrader_process", "upgrader_state:0"], ["3/0"])),
    "refused_package": Scenario(
        "A package for mtd7 (NAND, as on the device): the check has no range for it and refuses (-85) before "
        "any flash is touched; key 225 reboots.", parts=[flash(7, 128 * 1024, 7)],
        **failure_end("Rom check Failed!", -85, ["mtd7 isnot exist!", "rom pack check failed! ID:-85"],
                      ["4/1", "3/0"], vm=["--nand-from", "7", "--bad-blocks", "mtd7=1"])),
    "refused_countdown": Scenario(
        "A package for another model from the segment with state word 1: the countdown, key 35.", mode="shm",
        state=1, device_id=51,
        **countdown_end(-95, ["rom pack check failed! ID:-95", "upgrader_state:1"], ["4/1", "3/0"])),
    "map_without_mtd5": Scenario(
        "A partition map without mtd5 fails before any flash is touched.",
        parts=[flash(2, 70000, 1), partition_map(map_text(5))],
        **failure_end("Upgrade Failed!", -188, ["mtd_config", "mtd_config failed!", "UPDRADER_ERROR_3"], ["3/0"])),
    "shm_burn_fails": Scenario(
        "mtd2 on NAND whose first block the driver will not erase: the burn fails (-82) after the "
        "applications stopped.", mode="shm",
        **failure_end("Burn Flash Failed!", -82, ["locked burn_flash_semid", "UPD_MSG_FLASH_ERASE_ERR",
                                                   "burn flash failed!", "UPDRADER_ERROR_4", "UPDRADER_ERROR_3",
                                                   "detach the shared memory"], ["4/2", "4/4", "3/0"], True,
                      vm=NAND_ERASE_REFUSED)),
    "shm_burn_fails_countdown": Scenario(
        "The same refused erase with state word 1: the countdown, and key 225 reboots it too.", mode="shm",
        state=1, **countdown_end(-82, ["burn flash failed!", "upgrader_state:1"], ["4/2", "4/4", "3/0"], True, 225,
                                 vm=NAND_ERASE_REFUSED)),
    "direct_burn_fails": Scenario(
        "Direct mode, mtd2 on NAND refusing the write of the second piece: status -194, no screen, no reboot.",
        mode="direct", vm=["--nand-from", "2", "--weak-pages", f"mtd2={PIECE // 512}:0"], ended="exit",
        status=-194 & 0xFF, reboots=[], lines=["UPD_MSG_FLASH_WRITE_ERR", "burn flash failed!"],
        absent=["rom upgrader completed!", FAILURE_SCREEN, COUNTDOWN_SCREEN], written={2: PIECE},
        screen=("progress",)),
    "nand_bad_block": Scenario(
        "mtd6 on NAND with a bad second block: the kernel refuses its erase (-82); mtd2, written before, "
        "stays written.", parts=[flash(2, 512 * 1024, 2), flash(6, 3 * 65536, 6)],
        **dict(failure_end("Burn Flash Failed!", -82, ["mtd6 unlock error", "UPD_MSG_FLASH_ERASE_ERR",
                                                        "burn flash failed!"], ["4/2", "4/4", "3/0"], True,
                           vm=["--nand-from", "6", "--bad-blocks", "mtd6=1"]), written={2: 512 * 1024, 6: 0})),
    "nand_ids_7_8": Scenario(
        "The burner on ids 7 and 8 on NAND: a bad block and a piece that refuses the write are passed over.",
        command=f"{BURN} 7 0x100000 /tmp/p7 && exec {BURN} 8 0x100000 /tmp/p8",
        files={"/tmp/p7": BURN_7, "/tmp/p8": BURN_8},
        vm=["--nand-from", "7", "--bad-blocks", "mtd7=1", "--weak-pages", f"mtd8={2 * PIECE // 512}:0"],
        ended="exit", status=0, reboots=[], killapps=False, flash=False,
        extra=check_burner_ids_7_8),
    "second_upgrader": Scenario(
        "A second upgrader while the first waits on its failure screen ends with 0 and touches nothing.",
        # The second starts once the first shows its screen: the key then reaches a program that
        # holds the keypad open, however slow the board is.
        command=f"{UPGRADER} /tmp/refused.rom & "
                "until grep -q 'Do ShowUpgradingFailedInfo' /var/log/devsim/syslog.log; do sleep 0.1; done; "
                f"{UPGRADER} {PACKAGE}; echo $? > /var/log/devsim/second.status; exec sleep 1000",
        files={"/tmp/refused.rom": None},
        vm=key_on(225, "lock upgrader_process failed"), key=225, written={}, ipc=["4/1", "3/0"], killapps=False,
        screen=("failure", "Rom check Failed!", "-95", "Rebooting..."), extra=check_second_upgrader),
    "tool_handover": Scenario(
        "The package carries the armhf upgrader as its tool in another version: the tool takes over and burns.",
        parts=[tool("1.0.0.63"), flash(2, 70000, 1)],
        command=f"{UPGRADER} {PACKAGE}; echo $? > /var/log/devsim/first.status; exec sleep 1000",
        ipc=["4/2"], screen=("progress", "100"), extra=check_handover),
    "bare_argv0": Scenario(
        "argv[0] without a folder: the upgrader cannot find itself and ends with 0 before anything.",
        command=f"PATH=/basic/bin:$PATH exec upgrader {PACKAGE}", ended="exit", status=0, reboots=[],
        lines=["UPGRADER_BIN /basic/bin/upgrader argv[0] upgrader", "upgrader path error"],
        absent=["start:", "kernel_support is", "locked", FAILURE_SCREEN], killapps=False, written={}),
    "package_missing": Scenario(
        "File mode without the package file: status -196, no screen, no reboot.",
        command=f"exec {UPGRADER} /tmp/none.rom", ended="exit", status=-196 & 0xFF, reboots=[],
        lines=["locked upgrader_process", "/tmp/none.rom File open failed!"],
        absent=[FAILURE_SCREEN, COUNTDOWN_SCREEN], killapps=False, written={}),
    "map_change": Scenario(
        "A package that changes the partition map: this kernel has no repair probe, so only the kernel "
        "partition is written.", parts=[flash(2, 70000, 1), flash(1, 3000, 7), partition_map(map_text())],
        vm=ALL_RAM + ["--ram-erase-kib", "4"] + FAST_TAIL, written={1: 3000}, verify=False,
        lines=["kernel_support is :0", "MTD CONFIG ppartition_addr->partition_type:2", "mtd_config",
               "kernel_support is UNAVAILABLE", "upgrader_kernel_only is AVAILABLE", "upgrader-1 completed!"],
        ipc=["4/2"], screen=("progress", "100")),
}



# ---- one run and its checks -------------------------------------------------------------------


def read(out, rel):
    try:
        with open(os.path.join(out, rel), "rb") as f:
            return f.read()
    except OSError:
        return b""


def text(run, name):
    return read(run["out"], f"{LOGS}/{name}").decode(errors="replace")


def syslog(run):
    return [line for line in text(run, "syslog.log").splitlines() if line]


def ipc_notices(run):
    """ "type/param1" of each notice, from the listener's "id 2: N bytes type T from S param1 P ..." """
    out = []
    for line in text(run, "ipc.log").splitlines():
        w = line.split()
        if len(w) >= 9 and w[4] == "type" and w[8] == "param1":
            out.append(f"{w[5]}/{w[9]}")
    return out


def in_order(lines, texts, what="the syslog"):
    at = 0
    for t in texts:
        while at < len(lines) and t not in lines[at]:
            at += 1
        if not check(at < len(lines), f"{what}: \"{t}\" missing, or out of order"):
            return False
        at += 1
    return True


def command_of(s):
    if s.command:
        return ["sh", "-c", s.command]
    if s.mode == "shm":
        return ["sh", "-c", f"{PRODUCER} {PACKAGE} {s.state} && exec {UPGRADER}"]
    if s.mode == "direct":
        return [UPGRADER, PACKAGE, "now"]
    return [UPGRADER, PACKAGE]


def run_vm(args, name, s, pkg):
    out = os.path.join(args.work, "run")
    cmd = [sys.executable, VM, "run", "--cache", cache_dir(), "--devsim", args.devsim, "--upgrader", args.upgrader,
           "--out", out, "--hwver", HWVER, "--create-arg=--rom-version", f"--create-arg={ROM_VERSION}",
           "--put", f"{pkg}:{PACKAGE}", "--listen", "2", "--timeout", "120",
           "--program", f"{args.producer}:{PRODUCER}", "--program", f"{args.burn}:{BURN}"]
    for inside, blob in s.files.items():
        host = os.path.join(args.work, "file" + inside.replace("/", "_"))
        with open(host, "wb") as f:
            f.write(blob)
        cmd += ["--put", f"{host}:{inside}"]
    cmd += s.vm + ["--"] + command_of(s)
    proc = subprocess.run(cmd, capture_output=True, text=True)
    print(proc.stdout, end="")
    print(proc.stderr, end="", file=sys.stderr)
    if not os.path.exists(os.path.join(out, "summary.json")):
        check(False, f"the VM run gave no summary (exit status {proc.returncode}; see {out}/console.log)")
        return None
    with open(os.path.join(out, "summary.json")) as f:
        run = json.load(f)
    run.update(exit=proc.returncode, out=out, scenario=s, package=pkg)
    return run


def check_flash(args, run):
    """Each partition holds what the scenario wrote of it: all its data, then erased flash to the end of
    the erase blocks of its range, then the old bytes; or only the first bytes when the burn failed.
    Every other device is untouched."""
    s = run["scenario"]
    if not s.flash:
        return
    parts = {p["id"]: p["data"] for p in s.parts if p.get("type", 0) == 0}
    written = s.written if s.written is not None else {pid: len(blob) for pid, blob in parts.items()}
    for mtd in range(MTD_COUNT):
        lay = run["layout"][f"mtd{mtd}"]
        n = written.get(mtd, 0)
        if n == 0:
            check(f"mtd{mtd}" not in run["mtd_changes"], f"mtd{mtd} is untouched")
            continue
        dump = read(run["out"], f"dev/mtd{mtd}")
        blob = parts[mtd]
        check(len(dump) == lay["size"], f"mtd{mtd} read back whole ({len(dump)} of {lay['size']} bytes)")
        check(dump[:n] == blob[:n], f"mtd{mtd} holds the first {n} bytes of its partition")
        if n < len(blob):
            check(dump[:len(blob)] != blob, f"mtd{mtd} does not hold all of its partition")
            continue
        erased_end = RANGE_END[mtd] // lay["erasesize"] * lay["erasesize"]
        old = bytes([run["old_nor_byte"] if lay["kind"] == "nor" else 0xFF])
        check(dump[n:erased_end] == b"\xff" * (erased_end - n),
              f"mtd{mtd} is erased from the data's end to {erased_end:#x}")
        check(dump[erased_end:] == old * (lay["size"] - erased_end),
              f"mtd{mtd} keeps its old bytes past {erased_end:#x}")
    verify = s.verify if s.verify is not None else s.written is None
    if parts:
        v = subprocess.run([args.devsim, "verify", run["out"], run["package"]], capture_output=True, text=True)
        check((v.returncode == 0) == verify,
              f"devsim verify {'finds' if verify else 'does not find'} the package in the flash: {v.stdout.strip()}")


def check_run(args, run):
    s = run["scenario"]
    check(run["ended"] == s.ended, f"the run ended by {s.ended} (it ended by {run['ended']})")
    if s.status is not None:
        check(run["status"] == s.status, f"exit status {s.status} (it was {run['status']})")
    if s.reboots is None:
        check(run["reboot_requests"] and all(r == "/sbin/reboot" for r in run["reboot_requests"]),
              f"plain reboot requests only ({run['reboot_requests']})")
    else:
        check(run["reboot_requests"] == s.reboots, f"reboot requests {s.reboots} (they were {run['reboot_requests']})")
    log = syslog(run)
    in_order(log, s.lines)
    for t in s.absent:
        check(not any(t in line for line in log), f"the syslog has no \"{t}\"")
    check(ipc_notices(run) == s.ipc, f"IPC notices {s.ipc} (they were {ipc_notices(run)})")
    killapps = text(run, "killapps.log") != ""
    check(killapps == s.killapps, f"killapps {'ran' if s.killapps else 'never ran'}")
    pressed = [p["code"] for p in run["keys_pressed"]]
    check(pressed == ([s.key] if s.key else []), f"keys pressed {pressed}")
    check_flash(args, run)
    if s.screen:
        shot = subprocess.run([args.screen, os.path.join(run["out"], "dev/fb0")] + list(s.screen),
                              capture_output=True, text=True)
        print(shot.stdout + shot.stderr, end="")
        check(shot.returncode == 0, f"the panel shows {' '.join(s.screen)}")
    if s.extra:
        s.extra(args, run)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenario", nargs="?", choices=sorted(SCENARIOS))
    p.add_argument("--list", action="store_true", help="print the scenario names")
    for opt in ("--devsim", "--rompack", "--screen", "--upgrader", "--armhf-build", "--resources", "--work"):
        p.add_argument(opt)
    args = p.parse_args()
    if args.list:
        print("\n".join(SCENARIOS))
        return
    if not args.scenario or not all((args.devsim, args.rompack, args.screen, args.upgrader, args.armhf_build,
                                     args.work)):
        p.error("a scenario and every path option are needed")
    args.producer = os.path.join(args.armhf_build, "tests", "vm_shm_producer")
    args.burn = os.path.join(args.armhf_build, "tests", "vm_burn")
    prerequisites(args)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    s = SCENARIOS[args.scenario]
    print(f"{args.scenario}: {s.doc}")
    s.files = dict(s.files)
    if "/tmp/refused.rom" in s.files:
        refused = build_package(args, "refused.rom", s.parts, device_id=51)
        with open(refused, "rb") as f:
            s.files["/tmp/refused.rom"] = f.read()
    pkg = build_package(args, "p.rom", s.parts, s.device_id, s.version)
    run = run_vm(args, args.scenario, s, pkg)
    if run:
        check_run(args, run)
    finish(args.scenario)


if __name__ == "__main__":
    main()
