"""`vm.py suite`: a cross-built GoogleTest binary, whole, on the real ARM kernel.

The armhf build folder and the source tree go into the VM at the paths they have here (the suites
find their resources and the programs they start by the build's own paths), with armhf busybox and
dash, and the root moves onto a tmpfs so the device sandbox can pivot into its roots. The binary is
split into GoogleTest shards, one VM each, run side by side; each shard's XML report comes back
with the results disk, and the host adds them up.

Exit status: 0 when every shard came back and no test failed, 1 when a test failed or a shard did
not come back, 125 when the VM could not run at all.
"""

import fcntl
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import vm

# What of a build folder the suites never read: objects, archives and CMake's own state.
# _CPack_Packages holds what the packages were made of, and the top lib/ the libraries made for
# installing: no suite runs them.
BUILD_SKIP_DIRS = {"CMakeFiles", "Testing", ".cmake", "vm", "_CPack_Packages"}
BUILD_SKIP_TOP_DIRS = {"lib"}
BUILD_SKIP_SUFFIXES = (".o", ".a", ".ninja", ".cmake", ".d", ".deb")
BUILD_SKIP_NAMES = {".ninja_log", ".ninja_deps", "CMakeCache.txt", "compile_commands.json"}
# Busybox applets the root never gets: the ones that reboot or replace init, and its shells (dash is
# /bin/sh, so no command can reach busybox's built-in reboot).
NEVER_APPLETS = {"reboot", "halt", "poweroff", "init", "linuxrc", "sh", "ash", "hush", "bash"}
RESULT = "/var/log/devsim"
# Files of this machine that the suites read (the fonts mkfont draws from).
HOST_DATA = ["/usr/share/fonts/truetype/dejavu"]


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def applet_list(cache):
    """Every applet of the armhf busybox (listed through qemu-arm), or of the host's when it cannot
    be started here; an applet the armhf one lacks then only fails when used."""
    for cmd in (["qemu-arm", cache.busybox, "--list"], [shutil.which("busybox") or "busybox", "--list"]):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode == 0 and out.stdout.strip():
            return sorted(set(out.stdout.split()) - NEVER_APPLETS)
    return [a for a in vm.SHELL_APPLETS if a not in NEVER_APPLETS]


def add_build(c, build, stage, tools):
    """The build folder at its own path, its programs stripped of debug data; returns the programs."""
    programs = []
    for top, dirs, files in os.walk(build):
        rel_top = os.path.relpath(top, build)
        dirs[:] = sorted(d for d in dirs if d not in BUILD_SKIP_DIRS and not (rel_top == "." and d in BUILD_SKIP_TOP_DIRS))
        c.dir(os.path.normpath(os.path.join(build, rel_top)))
        for name in sorted(files):
            if name in BUILD_SKIP_NAMES or name.endswith(BUILD_SKIP_SUFFIXES):
                continue
            path = os.path.join(top, name)
            inside = os.path.normpath(os.path.join(build, rel_top, name))
            if os.path.islink(path):
                c.symlink(inside, os.readlink(path))
                continue
            mode = os.stat(path).st_mode & 0o777
            if mode & 0o111 and is_elf(path):
                stripped = os.path.join(stage, f"prog{len(programs)}")
                subprocess.run([tools + "strip", "--strip-debug", "-o", stripped, path], check=True)
                programs.append(path)
                path = stripped
            with open(path, "rb") as f:
                c.file(inside, f.read(), mode)
    return programs


def add_source(c, source):
    """The tracked files of the source tree (every file but build folders when it is no git tree)."""
    try:
        names = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True, check=True).stdout
        files = sorted(n for n in names.decode().split("\0") if n)
    except (OSError, subprocess.CalledProcessError):
        files = []
        for top, dirs, names in os.walk(source):
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
            files += [os.path.relpath(os.path.join(top, n), source) for n in names]
    made = set()
    for rel in files:
        path = os.path.join(source, rel)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        parts = os.path.join(source, rel).split("/")[1:-1]
        for i in range(1, len(parts) + 1):
            d = "/" + "/".join(parts[:i])
            if d not in made:
                made.add(d)
                c.dir(d)
        with open(path, "rb") as f:
            c.file(path, f.read(), os.stat(path).st_mode & 0o777)


def parent_dirs(c, path):
    parts = path.strip("/").split("/")
    for i in range(1, len(parts) + 1):
        c.dir("/" + "/".join(parts[:i]))


def build_root(cache, args, work):
    tools = os.environ.get("UPGRADER_CROSS_PREFIX", "arm-linux-gnueabihf-")
    c = vm.Cpio()
    for d in ("bin", "sbin", "dev", "proc", "sys", "tmp", "run", "etc", "lib", "lib/modules", "lib/modules/extra",
              "vm", "var", "usr", "usr/bin", "usr/lib", "usr/share"):
        c.dir(d)
    vm.add_applets(c, applet_list(cache))
    # devsim lays out its roots with the machine's dash and busybox.
    with open(cache.dash, "rb") as f:
        c.file("usr/bin/dash", f.read(), 0o755)
    c.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    c.file("etc/group", b"root:x:0:\n")
    for d in HOST_DATA:
        if os.path.isdir(d):
            parent_dirs(c, d)
            c.tree(d, d)
    source = os.path.abspath(args.source)
    build = os.path.abspath(args.build)
    parent_dirs(c, source)
    add_source(c, source)
    parent_dirs(c, build)
    programs = add_build(c, build, work, tools)
    vm.add_system(c, cache, programs)
    c.file("vm/tmpfs-root", b"")
    return c


def gtest_filter(args):
    """The --gtest_filter the shards list their tests with: the --filter (or every test) less the
    --exclude patterns, which GoogleTest takes after one '-'."""
    if not args.exclude:
        return args.filter
    positive = args.filter or "*"
    return positive + (":" if "-" in positive else "-") + ":".join(args.exclude)


def shard_script(args, shards):
    """The VM's command: lists this shard's tests, then runs each in a process of its own, as CTest
    does on a host (a test may leave process-wide state behind), under a time limit like CTest's.
    Each test's report goes to xml/N.xml and its status to statuses ("N STATUS NAME")."""
    binary = shlex.quote(os.path.abspath(args.binary))
    chosen = gtest_filter(args)
    listing = ["--gtest_list_tests"] + ([f"--gtest_filter={chosen}"] if chosen else [])
    env = " ".join(shlex.quote(e) for e in ["TMPDIR=/tmp", "HOME=/root"] + args.env)
    return f"""#!/bin/sh
mkdir -p /root {RESULT}/xml
# The loopback interface, which a machine brings up at boot, for the suites' sockets.
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up
cd {shlex.quote(os.path.dirname(os.path.abspath(args.binary)))} || exit 1
export {env}
# The tests /vm/assign gives this shard, whose index comes from the kernel command line (so every VM
# boots the same initramfs), and every {shards}th of the tests it does not name; the listing itself
# does not shard.
{binary} {" ".join(shlex.quote(a) for a in listing)} |
	awk -v shards={shards} -v shard="$vm_shard" '
		FILENAME == "/vm/assign" {{ given[$2] = $1; next }}
		/^[^ ]/ {{ suite = $1; next }}
		/^  / {{ name = suite $1; if (name in given ? given[name] == shard : n++ % shards == shard) print name }}
	' /vm/assign - >{RESULT}/tests || exit 1
: >{RESULT}/statuses
n=0
while read -r name; do
	n=$((n + 1))
	# The output goes to the console as it comes too (vm.py suite --verbose shows it).
	{{ timeout {args.test_timeout} {binary} --gtest_filter="$name" --gtest_output=xml:{RESULT}/xml/$n.xml </dev/null
	  echo "$n $? $name" >>{RESULT}/statuses; }} 2>&1 | tee -a /dev/console
done <{RESULT}/tests
"""


def run_shard(cache, args, shard, shards, initrd, out):
    """One VM: boots the shared initramfs, runs one shard; returns (status, output folder or None)."""
    work = os.path.join(out, f"shard{shard}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    nor = os.path.join(work, "nor0.img")
    with open(nor, "wb") as f:
        f.truncate(vm.NOR_BANK)
    m = vm.Machine(cache, work, initrd, nor, os.path.join(work, "console.log"), args.verbose)
    m.memory = args.memory
    # The kernel hands parameters it does not know to init as its environment.
    r = m.run(args.timeout, f"vm_shard={shard}")
    got = os.path.join(work, "out")
    os.makedirs(got)
    err = vm.read_results(m.disk, got)
    for name in ("nor0.img", "results.img"):
        os.unlink(os.path.join(work, name))
    if err or not os.path.exists(os.path.join(got, RESULT.lstrip("/"), "status")):
        why = "timed out" if r["killed"] and not r["done"] else (err or "no status")
        return f"no result came back ({why}, {r['seconds']:.0f} s); console: {m.console}", None, r
    return None, got, r


def read_lines(path):
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip("\n") for line in f if line.strip()]
    except OSError:
        return []


def read_report(path):
    """(passed, failed [(name, text)], skipped [(name, reason)]) of one GoogleTest XML report."""
    passed, failed, skipped = 0, [], []
    for case in ET.parse(path).getroot().iter("testcase"):
        name = f"{case.get('classname')}.{case.get('name')}"
        if case.get("result") == "suppressed" or case.get("status") == "notrun":
            continue
        fails = case.findall("failure")
        skip = case.find("skipped")
        if fails:
            failed.append((name, "\n".join((f.get("message") or "").strip() for f in fails)))
        elif skip is not None or case.get("result") == "skipped":
            reason = (skip.get("message") if skip is not None else "") or ""
            # GoogleTest puts the file and line before the reason.
            reason = reason.strip().split("\n")[-1]
            skipped.append((name, reason or "(no reason given)"))
        else:
            passed += 1
    return passed, failed, skipped


def assign(times, shards):
    """Tests with a known time, each onto the shard with the least time so far, longest first."""
    load = [0.0] * shards
    lines = []
    for name, seconds in sorted(times.items(), key=lambda kv: (-kv[1], kv[0])):
        shard = load.index(min(load))
        load[shard] += seconds
        lines.append(f"{shard} {name}\n")
    return "".join(lines)


def read_times(path):
    try:
        with open(path) as f:
            return {k: float(v) for k, v in json.load(f).items()}
    except (OSError, ValueError, AttributeError):
        return {}


def cmd_suite(args):
    t0 = time.monotonic()
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    work = os.path.join(out, ".work")
    os.makedirs(work)
    if not os.access(args.binary, os.X_OK):
        vm.fail(f"{args.binary} is not built")
    shards = max(1, args.shards)
    # A setup rebuilds the cache under its lock; with the lock shared, the cache holds still while
    # the root is packed and the kernel and device tree are copied for the VMs to boot.
    with open(os.path.join(args.cache, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        cache = vm.Cache(args.cache)
        for name in ("kernel", "dtb"):
            copy = os.path.join(out, os.path.basename(getattr(cache, name)))
            shutil.copyfile(getattr(cache, name), copy)
            setattr(cache, name, copy)
        c = build_root(cache, args, work)
        fcntl.flock(lock, fcntl.LOCK_UN)
    bad = {}
    for item in args.bad_blocks:
        name, _, lst = item.partition("=")
        bad[int(name[3:])] = [int(x) for x in lst.split(",")]
    ram_from = args.nand_from if args.ram_from is None else args.ram_from
    layout = vm.Layout(ram_from, args.nand_from, bad, args.ram_erase_kib * 1024)
    vals = dict(layout.scenario(), COMMAND="", TIMEOUT=0, GRACE=0, LISTEN="", SHELL_CMD="sh /vm/shard")
    c.file("vm/shard", shard_script(args, shards).encode(), 0o755)
    times = read_times(args.times) if args.times else {}
    c.file("vm/assign", assign(times, shards).encode())
    c.file("vm/scenario", vm.scenario_text(vals).encode())
    c.file("vm/keys", b"")
    initrd = os.path.join(out, "initrd.cpio")
    c.write(initrd)
    shutil.rmtree(work, ignore_errors=True)  # the stripped copies are in the initramfs now
    prepared = time.monotonic()
    print(f"suite: {os.path.relpath(args.binary)} in {shards} VM(s), initramfs"
          f" {os.path.getsize(initrd) >> 20} MiB, prepared in {prepared - t0:.1f} s", file=sys.stderr)

    results = [None] * shards

    def one(i):
        results[i] = run_shard(cache, args, i, shards, initrd, out)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(shards)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for path in (initrd, cache.kernel, cache.dtb):
        os.unlink(path)

    passed, failed, skipped, broken, seconds, listed = 0, [], [], [], [], set()
    for i, (err, got, r) in enumerate(results):
        seconds.append(round(r["seconds"], 1))
        if err:
            broken.append(f"shard {i}: {err}")
            continue
        log = os.path.join(got, RESULT.lstrip("/"))
        names = read_lines(os.path.join(log, "tests"))
        listed.update(names)
        ended = {}
        for line in read_lines(os.path.join(log, "statuses")):
            n, status, name = line.split(" ", 2)
            ended[name] = (n, status)
        if not names:
            broken.append(f"shard {i}: listed no tests; output: {log}/command.out")
        for name in names:
            if name not in ended:
                broken.append(f"shard {i}: {name} did not end; output: {log}/command.out")
                continue
            n, status = ended[name]
            report = os.path.join(log, "xml", f"{n}.xml")
            p, fl, sk = read_report(report) if os.path.exists(report) else (0, [], [])
            if status != "0" and not fl:
                why = "timed out" if status == "143" else f"exit status {status}"
                fl = [(name, f"{why} with no failure reported")]
            elif p + len(fl) + len(sk) == 0:
                fl = [(name, "ran no test")]
            passed += p
            failed += fl
            skipped += sk
            if os.path.exists(report):
                times[name] = sum(float(t.get("time") or 0) for t in ET.parse(report).getroot().iter("testcase"))
            if fl:
                print(f"suite: {name}: see shard {i}'s output {log}/command.out", file=sys.stderr)
    summary = {"binary": os.path.abspath(args.binary), "shards": shards, "passed": passed,
               "failed": [{"name": n, "message": m} for n, m in failed],
               "skipped": [{"name": n, "reason": why} for n, why in skipped], "broken": broken,
               "seconds": {"prepare": round(prepared - t0, 1), "vms": seconds,
                           "wall": round(time.monotonic() - t0, 1)}}
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    if args.times:
        if not args.filter and not broken:
            times = {n: t for n, t in times.items() if n in listed}  # tests gone from the binary
        os.makedirs(os.path.dirname(os.path.abspath(args.times)), exist_ok=True)
        with open(args.times, "w") as f:
            json.dump(times, f, indent=0, sort_keys=True)
    for name, message in failed:
        print(f"FAILED: {name}\n{message}")
    for name, why in sorted(skipped):
        print(f"skipped: {name}: {why}")
    for line in broken:
        print(f"BROKEN: {line}")
    print(f"suite: {passed} passed, {len(failed)} failed, {len(skipped)} skipped in {shards} VM(s);"
          f" wall {summary['seconds']['wall']} s, VMs {seconds} s")
    if all(err for err, _, _ in results):
        return 125
    return 1 if failed or broken else 0


def add_parser(sub):
    s = sub.add_parser("suite", help="run a cross-built GoogleTest binary in VMs, split into shards")
    s.add_argument("--cache", required=True)
    s.add_argument("--binary", required=True, help="the armhf GoogleTest binary")
    s.add_argument("--build", required=True, help="its build folder (goes into the VM at its own path)")
    s.add_argument("--source", required=True, help="the source tree (goes into the VM at its own path)")
    s.add_argument("--out", required=True, help="summary.json, and per shard its console and results")
    s.add_argument("--shards", type=int, default=1, help="VMs side by side, one GoogleTest shard each")
    s.add_argument("--filter", help="a --gtest_filter")
    s.add_argument("--exclude", action="append", default=[], help="a pattern of tests not to run, with any --filter")
    s.add_argument("--env", action="append", default=[], help="NAME=VALUE for the binary")
    s.add_argument("--memory", default="1024", help="MiB of each VM")
    s.add_argument("--ram-from", type=int, help="first MTD on RAM flash (mtdram); default: none")
    s.add_argument("--nand-from", type=int, default=vm.MTD_COUNT, help="first MTD on NAND (nandsim)")
    s.add_argument("--ram-erase-kib", type=int, default=64)
    s.add_argument("--bad-blocks", action="append", default=[], help="mtdN=LIST, NAND blocks inside mtdN")
    s.add_argument("--timeout", type=int, default=3600, help="seconds a VM may take (a test has its own limit)")
    s.add_argument("--test-timeout", type=int, default=600, help="seconds one test may take")
    s.add_argument("--times", help="the seconds of each test in earlier runs (read to balance the shards, then updated)")
    s.add_argument("--verbose", action="store_true")
    s.set_defaults(func=cmd_suite)
    t = sub.add_parser("tier", help="the device tier's summary: the suites' results and the VM scenarios")
    t.add_argument("--suites", required=True, help="the folder vm-suite.sh wrote (build/vm/suite)")
    t.add_argument("--ctest-output", help="what ctest -L vm printed")
    t.add_argument("--ctest-log", help="its Testing/Temporary/LastTest.log")
    t.set_defaults(func=cmd_tier)


# ---- the device tier's one line ---------------------------------------------------------------

CTEST_RESULT = re.compile(r"Test +#\d+: (\S+) \.+\s*(\*\*\*)?(Passed|Skipped|Failed|Not Run|Timeout|Exception)")


def scenario_results(ctest_out, last_log):
    """{name: "Passed" | "Skipped" | ...} from CTest's output, and {name: reason} of the skipped ones
    from its log (a scenario prints "SKIPPED: <why>")."""
    results, reasons = {}, {}
    if ctest_out and os.path.exists(ctest_out):
        with open(ctest_out, errors="replace") as f:
            for line in f:
                m = CTEST_RESULT.search(line)
                if m:
                    results[m.group(1)] = m.group(3)
    if last_log and os.path.exists(last_log):
        name = None
        with open(last_log, errors="replace") as f:
            for line in f:
                m = re.match(r"\d+/\d+ Testing: (\S+)", line)
                if m:
                    name = m.group(1)
                elif line.startswith("SKIPPED: ") and name:
                    reasons[name] = line[len("SKIPPED: "):].strip()
    return results, reasons


def cmd_tier(args):
    passed, skipped, failed, broken = 0, [], [], []
    why_not = os.path.join(args.suites, "skipped")
    if os.path.exists(why_not):
        with open(why_not) as f:
            why = f.read().strip()
        count = read_lines(why_not + "-count")
        if count and count[0].isdigit():
            skipped += [("every armhf suite test", why)] * int(count[0])
        else:
            skipped.append(("every armhf suite test (how many is not known: no armhf build here)", why))
    for part in ("host", "linux"):
        path = os.path.join(args.suites, part, "summary.json")
        if os.path.exists(why_not):
            break
        if not os.path.exists(path):
            broken.append(f"the {part}-backend suite left no summary ({path})")
            continue
        with open(path) as f:
            s = json.load(f)
        passed += s["passed"]
        skipped += [(x["name"], x["reason"]) for x in s["skipped"]]
        failed += [x["name"] for x in s["failed"]]
        broken += s["broken"]
    results, reasons = scenario_results(args.ctest_output, args.ctest_log)
    scenarios = sum(1 for v in results.values() if v == "Passed")
    for name, v in sorted(results.items()):
        if v == "Skipped":
            skipped.append((f"scenario {name}", reasons.get(name, "(no reason given)")))
        elif v != "Passed":
            failed.append(f"scenario {name} ({v})")
    for name, why in sorted(set(skipped)):
        print(f"device tier: skipped: {name}: {why}")
    for name in failed:
        print(f"device tier: FAILED: {name}")
    for line in broken:
        print(f"device tier: BROKEN: {line}")
    print(f"device tier: {passed} tests passed, {len(skipped)} skipped, {scenarios} scenarios passed")
    return 1 if failed or broken else 0
