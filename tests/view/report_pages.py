#!/usr/bin/env python3
"""The pages of devsim powercut --html and devsim check --fleet --html in headless Chromium: what they
draw agrees with the same command's --json output, and each is saved as a screenshot.

    report_pages.py --devsim PATH --rompack PATH --work DIR

Exit status 0 passed, 1 failed, 77 skipped (the reason is printed).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from view_page import HWVER, browser, build_package, check, finish, start  # noqa: E402

FLEET = [
    {"name": "desk", "hwver": HWVER},
    {"name": "hall", "hwver": HWVER},
    {"name": "lobby", "hwver": "18.79.0.0.1.0.0.0"},
    {"name": "upgraded", "hwver": HWVER, "rom_version": "50.1.0.0.2"},
    {"name": "typo", "hw_ver": HWVER},
]


def run(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode not in (0, 1):
        print(proc.stdout, proc.stderr, sep="\n")
        check(False, f"{' '.join(cmd[:2])} exited with {proc.returncode}")
        sys.exit(1)
    return proc.stdout


def check_fleet_page(driver, page, summary, devices):
    driver.get("file://" + page)
    bars = {b.get_attribute("data-label"): b for b in driver.find_elements("css selector", ".bar")}
    most = max(summary["verdicts"].values())
    widest = max(b.rect["width"] for b in bars.values())
    for verdict, n in summary["verdicts"].items():
        bar = bars.get(verdict)
        if check(bar is not None, f"a bar for {verdict}"):
            check(bar.get_attribute("data-count") == str(n), f"{verdict}: {n} devices")
            check(abs(bar.rect["width"] - widest * n / most) < 2, f"the {verdict} bar is {n}/{most} long")
    for code, n in summary["refusals"].items():
        bar = next((b for label, b in bars.items() if label.startswith(code + " ")), None)
        check(bar is not None and bar.get_attribute("data-count") == str(n), f"refusal {code}: {n} devices")
    rows = driver.find_elements("css selector", "#devices tr")
    check(len(rows) == devices + 1, f"the table has a row per fleet line ({len(rows) - 1})")


def cell_at(cells, row, cut):
    return next((c for c in cells if c["row"] == row and c["first"] <= cut <= c["last"]), None)


def cell_state(cells, row, cut):
    c = cell_at(cells, row, cut)
    return c and c["state"]


def check_sweep_page(driver, page, sweep):
    driver.get("file://" + page)
    cells = [{"row": e.get_attribute("data-row"), "state": e.get_attribute("data-state"),
              "first": int(e.get_attribute("data-first")), "last": int(e.get_attribute("data-last")),
              "x": e.rect["x"], "width": e.rect["width"]} for e in driver.find_elements("css selector", "rect.cell")]
    check(cells and all(c["width"] > 0 for c in cells), "every run of cut points is drawn")
    rows = [f"mtd{w['mtd']}" for w in sweep["windows"]]  # one window record per package partition
    check(rows, "the sweep names the package's partitions")
    for p in sweep["points"]:
        for row in rows:
            want = p["flash"][row]
            check(cell_state(cells, row, p["cut"]) == want, f"cut {p['cut']}: {row} {want}")
        check(cell_state(cells, "store", p["cut"]) == p["store"], f"cut {p['cut']}: store {p['store']}")
    windows = driver.find_elements("css selector", "rect.window")
    opened = [w for w in sweep["windows"] if w["count"] > 0]
    check(len(windows) == len(opened), f"a frame for each window that opens ({len(opened)})")
    for w, e in zip(opened, windows):
        check((e.get_attribute("data-first"), e.get_attribute("data-last")) == (str(w["first"]), str(w["last"])),
              f"mtd{w['mtd']}'s window is cut points {w['first']} to {w['last']}")
        # The frame spans the drawn cut points, from the first partly-written run to the end of the last.
        row = f"mtd{w['mtd']}"
        first, last = cell_at(cells, row, w["first"]), cell_at(cells, row, w["last"])
        if check(first and last, f"{row}'s window ends are drawn"):
            check(abs(e.rect["x"] - first["x"]) < 3 and
                  abs(e.rect["x"] + e.rect["width"] - last["x"] - last["width"]) < 3,
                  f"the frame of {row}'s window covers cut points {w['first']} to {w['last']} on the page")


def main():
    args = start(__doc__)
    pkg = build_package(args, os.path.join(args.work, "package.rom"), 50)
    fleet = os.path.join(args.work, "fleet.jsonl")
    with open(fleet, "w") as f:
        f.writelines(json.dumps(d) + "\n" for d in FLEET)
    fleet_page = os.path.join(args.work, "fleet.html")
    out = run([args.devsim, "check", pkg, "--fleet", fleet, "--jobs", "2", "--json", "--html", fleet_page])
    summary = json.loads(out.strip().splitlines()[-1])["summary"]
    sweep_page = os.path.join(args.work, "sweep.html")
    sweep = json.loads(run([args.devsim, "powercut", pkg, "--hwver", HWVER, "--every", "2", "--jobs", "4",
                            "--json", "--html", sweep_page]))
    profile = tempfile.mkdtemp(prefix="report-chromium-")
    driver = browser(profile, size="1280,800")
    try:
        check_fleet_page(driver, fleet_page, summary, len(FLEET))
        driver.save_screenshot(os.path.join(args.work, "fleet.png"))
        check_sweep_page(driver, sweep_page, sweep)
        driver.save_screenshot(os.path.join(args.work, "sweep.png"))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    finish(f"report pages (screenshots in {args.work})")


if __name__ == "__main__":
    main()
