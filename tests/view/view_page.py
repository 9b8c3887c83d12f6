#!/usr/bin/env python3
"""The devsim view page in headless Chromium beside a sandboxed run of a refused package: the page is
served at the printed address with its token and refused without it, the panel on the page is the
framebuffer, the log panel shows the refusal, a click on the page's reboot key reboots the simulated
device, and the page still serves after the run.

    view_page.py --devsim PATH --rompack PATH --work DIR

Exit status 0 passed, 1 failed, 77 skipped (the reason is printed: no Chromium, no driver, no
Selenium, no sandbox).
"""

import argparse
import base64
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish, skip  # noqa: E402

W, H = 272, 480
HWVER = "50.79.0.0.1.0.0.0"  # model 50, OEM 79, match id 1
FAILURE_LINE = "rom pack check failed! ID:-95"  # the package is for model 51


def prerequisites():
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            skip(f"{program} is not installed (scripts/deps.sh installs it)")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip(f"{sys.executable} has no selenium (Debian's python3-selenium)")
    if os.environ.get("UPGRADER_NO_SANDBOX") == "1":
        skip("UPGRADER_NO_SANDBOX=1: no device sandbox for the run")


def wait_for(what, cond, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.1)
    check(False, f"timed out waiting for {what}")
    return None


def portrait_rgb565(fb):
    """The framebuffer (480 x 272 panel lines) as portrait rows: dot (x, y) is line x, column 479 - y."""
    px = struct.unpack(f"<{W * H}H", fb[: W * H * 2])
    return [px[x * H + (H - 1 - y)] for y in range(H) for x in range(W)]


# The page's panel as RGB bytes, read back through a canvas.
PAGE_PIXELS = """
const img = document.getElementById("panel");
if (!img.complete || img.naturalWidth !== 272 || img.naturalHeight !== 480) return null;
const c = document.createElement("canvas");
c.width = 272; c.height = 480;
const g = c.getContext("2d");
g.drawImage(img, 0, 0);
const d = g.getImageData(0, 0, 272, 480).data;
let s = "";
for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
return btoa(s);
"""


def page_matches_framebuffer(driver, root):
    """The framebuffer when the page shows exactly what it holds (each channel's RGB565 bits), else None."""
    with open(os.path.join(root, "dev", "fb0"), "rb") as f:
        fb = f.read()
    shown = driver.execute_script(PAGE_PIXELS)
    if not shown:
        return None
    rgb = base64.b64decode(shown)
    want = portrait_rgb565(fb)
    for i, p in enumerate(want):
        r, g, b = rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]
        if (r >> 3, g >> 2, b >> 3) != (p >> 11, (p >> 5) & 63, p & 31):
            return None
    return fb if len(set(want)) > 1 else None  # a drawn screen, not the blank panel


def log_text(driver, name):
    return driver.find_element("id", f"log-{name}").text


def build_package(args, out, device_id):
    """A package of one 128 KiB partition for mtd2, version 1.0.0.2, for device_id with match id 1."""
    blob = out + ".mtd2"
    with open(blob, "wb") as f:
        f.write(bytes(range(256)) * 512)
    subprocess.run([args.rompack, "build", "-o", out, "--device-id", str(device_id), "--match-list", "1",
                    "--rom-version", "1.0.0.2", "--partition", f"id=2,file={blob}"], check=True,
                   stdout=subprocess.DEVNULL)
    return out


def start_run(args, root):
    """devsim run --view on the refused package; returns the process, its address and its stderr lines."""
    # At this scale the failure screen's own watchdog (600 s) would reboot only after 300 s, so the
    # reboot that the test sees comes from the key.
    cmd = [args.devsim, "run", root, "--view", "--port", "0", "--time-scale", "0.5", "--listen", "2",
           "--timeout", "120", "--", "/basic/bin/upgrader", "/tmp/refused.rom"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []

    def drain():
        for line in proc.stderr:
            lines.append(line)

    threading.Thread(target=drain, daemon=True).start()
    address = wait_for("the view's address", lambda: next(
        (line.split(" at ", 1)[1].strip() for line in lines if line.startswith("devsim: view at ")), None), 30)
    return proc, address, lines


def browser(profile, size="760,1100"):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                f"--window-size={size}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to start as root with its own sandbox
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def end_run(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        out, _ = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return out


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code


def check_token(address):
    """The printed address is http://127.0.0.1:PORT/TOKEN/; without its token nothing is served."""
    origin, _, path = address.partition("//")[2].partition("/")
    token = path.rstrip("/")
    check(len(token) == 32 and all(c in "0123456789abcdef" for c in token), f"the address has a token: {address}")
    check(http_status(address) == 200, "the printed address serves the page")
    wrong = token[:-1] + ("1" if token[-1] == "0" else "0")
    for url in (f"http://{origin}/", f"http://{origin}/events", f"http://{origin}/{wrong}/",
                f"http://{origin}/{wrong}/events"):
        check(http_status(url) == 403, f"{url} is refused")


def scenario(args, driver, proc, address, stderr_lines, root):
    check_token(address)
    driver.get(address)
    wait_for("the refusal in the page's syslog panel", lambda: FAILURE_LINE in log_text(driver, "syslog"))
    failure_screen = wait_for("the failure screen on the page, as the framebuffer holds it",
                              lambda: page_matches_framebuffer(driver, root), 30)
    check(failure_screen, "the page shows the framebuffer")
    check("type=4" in log_text(driver, "ipc"), "the IPC panel shows the failure broadcast")
    check(log_text(driver, "reboot") == "", "no reboot before the key")
    driver.find_element("css selector", 'button[data-code="225"]').click()
    check(wait_for("the reboot request in the page's reboot panel", lambda: log_text(driver, "reboot"), 30),
          "the reboot key on the page reboots the device")
    # The key's answer is drawn on the panel: the page follows the frame as it changes.
    check(wait_for("the screen after the key on the page", lambda: (
        lambda shown: shown and shown != failure_screen)(page_matches_framebuffer(driver, root)), 30),
        "the page follows the panel after the key")
    check(wait_for("the end of the run", lambda: any("view stays at" in line for line in stderr_lines), 30),
          "the run ended and the view stayed")
    driver.refresh()
    check(wait_for("the page after the run",
                   lambda: log_text(driver, "reboot") and FAILURE_LINE in log_text(driver, "syslog"), 30),
          "the page serves the logs after the run")
    check(wait_for("the last screen after the run", lambda: page_matches_framebuffer(driver, root), 30),
          "the page shows the last frame after the run")
    driver.save_screenshot(os.path.join(args.work, "view.png"))


def start(doc):
    """The arguments of a browser test (--devsim, --rompack, --work), once what it needs is found; the
    work folder is made afresh."""
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--devsim", required=True)
    p.add_argument("--rompack", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    prerequisites()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    return args


def main():
    args = start(__doc__)
    root = os.path.join(args.work, "root")
    subprocess.run([args.devsim, "create", root], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([args.devsim, "devinfo", root, "hwver", HWVER], check=True, stdout=subprocess.DEVNULL)
    build_package(args, os.path.join(root, "tmp", "refused.rom"), 51)  # this device is model 50
    proc, address, stderr_lines = start_run(args, root)
    if not address:
        end_run(proc)
        if proc.returncode == 125:
            skip("devsim run could not enter a sandbox here: " + "".join(stderr_lines).strip())
        sys.exit(1)
    profile = tempfile.mkdtemp(prefix="view-chromium-")
    driver = None
    try:
        driver = browser(profile)
        scenario(args, driver, proc, address, stderr_lines, root)
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        summary = end_run(proc)
        print(summary, end="")
        print("".join(stderr_lines), end="", file=sys.stderr)
    check(proc.returncode == 0, f"devsim run ended in a reboot (exit status {proc.returncode})")
    finish("view page")


if __name__ == "__main__":
    main()
