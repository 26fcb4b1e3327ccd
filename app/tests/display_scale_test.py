#!/usr/bin/python3
"""The window at display scales 1 and 1.5, on a large screen and on a 1366 x 768 one.

The scale is set as on a desktop: on X11 the resource Xft.dpi (xrdb), under Wine the registry
value LogPixels of "HKCU\\Control Panel\\Desktop" (in Wine prefixes of this test's own, so the
other tests keep 96 and their screen). Checks, from the outside and from the probe's widget lines: the window's size in
pixels, the pixel size of the text fonts, the passphrase field's size, and that a window too
large for the screen is fitted to it. Under Wine the program runs from a folder other than the
one it lies in, with the fonts beside it: no "fonts missing" line may be logged.

  display_scale_test.py --probe EXE --work DIR [--wine-run SCRIPT --wineprefix DIR]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from xtest import Xvfb, check, check_no_wine_report, failures, wait_for

# name, dots per inch, screen, window size in pixels (None: fitted to the screen),
# pixel sizes of the body and the 11-point monospace font, passphrase field (400 x 18 points).
CASES = [
    ("scale 1", 96, (2560, 1600), (1280, 860), 14, 11, (400, 18)),
    ("scale 1.5", 144, (2560, 1600), (1920, 1290), 21, 16, (600, 27)),
    ("scale 1 on 1366 x 768", 96, (1366, 768), None, 14, 11, (400, 18)),
    ("scale 1.5 on 1366 x 768", 144, (1366, 768), None, 21, 16, (600, 27)),
]


class Station:
    """The probe build: it prints its widgets' rectangles and its fonts' sizes on stdout."""

    def __init__(self, command, cwd, env):
        self.widgets = {}
        self.lock = threading.Lock()
        self.log_path = os.path.join(cwd, "station.log")
        self.stderr = open(self.log_path, "w")
        self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\r\n").split("\t")
            if len(parts) == 4 and parts[0] == "widget":
                with self.lock:
                    self.widgets[(parts[1], parts[2])] = [int(v) for v in parts[3].split()]

    def rect(self, kind, text):
        with self.lock:
            return self.widgets.get((kind, text))

    def log(self):
        self.stderr.flush()
        return open(self.log_path, errors="replace").read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def wine_prefix_at(args, dpi, env):
    """A Wine prefix of this test's own for the dpi value, its server started afresh on this
    display: a running server keeps the screen size of the display it started on."""
    prefix = f"{args.wineprefix}-scale-dpi{dpi}"
    wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    if os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run([wineserver, "-k"], env=dict(env, WINEPREFIX=prefix),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run([wineserver, "-w"], env=dict(env, WINEPREFIX=prefix),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run([args.wine_run, prefix, "reg", "add", r"HKCU\Control Panel\Desktop", "/v",
                    "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
    return prefix


def run_case(args, case):
    name, dpi, (sw, sh), size, body_px, mono11_px, field = case
    x = Xvfb(f"{sw}x{sh}x24")
    try:
        cwd = tempfile.mkdtemp(prefix="display-scale-", dir=args.work)
        if args.wine_run:
            # The program and its fonts in a folder of their own, started from another one; its
            # name is beyond the ANSI code page's reach in part.
            program = os.path.join(cwd, "Station ü ł")
            os.makedirs(program)
            exe = os.path.join(program, "pn-station.exe")
            shutil.copy(args.probe, exe)
            shutil.copytree(os.path.join(os.path.dirname(args.probe), "fonts"),
                            os.path.join(program, "fonts"))
            command = [args.wine_run, wine_prefix_at(args, dpi, x.env), exe]
        else:
            r = subprocess.run(["xrdb", "-merge"], input=f"Xft.dpi: {dpi}\n", env=x.env,
                               capture_output=True, text=True, timeout=30)
            if not check(r.returncode == 0, f"{name}: xrdb sets Xft.dpi"):
                return
            command = [args.probe]
        env = dict(x.env, NO_COLOR="1", PN_LOG="pn_dev_station=info")
        station = Station(command, cwd, env)
        try:
            found = wait_for(lambda: x.run("xdotool", "search", "--onlyvisible", "--name",
                                           "Pellanor").stdout.split(), 60)
            if not check(bool(found), f"{name}: the window opens"):
                return
            passphrase = wait_for(lambda: station.rect("field", "passphrase"), 30)
            if not check(bool(passphrase), f"{name}: the passphrase field is drawn"):
                return
            out = x.run("xdotool", "getwindowgeometry", found[0]).stdout
            pos = [int(v) for v in out.split("Position: ")[1].split()[0].split(",")]
            w, h = (int(v) for v in out.split("Geometry: ")[1].split()[0].split("x"))
            if size is not None:
                check((w, h) == size, f"{name}: window {w} x {h}, expected {size[0]} x {size[1]}")
            else:
                # Fitted: inside the screen, its height cut by no more than its frame needs.
                inside = (pos[0] >= 0 and pos[1] >= 0 and pos[0] + w <= sw and pos[1] + h <= sh)
                check(inside and h >= sh - 64 and w <= sw,
                      f"{name}: window {w} x {h} at {pos[0]},{pos[1]} fitted to {sw} x {sh}")
            fonts = (station.rect("font", "Body"), station.rect("font", "Mono11"))
            check(fonts[0] is not None and fonts[1] is not None and
                  (fonts[0][3], fonts[1][3]) == (body_px, mono11_px),
                  f"{name}: fonts of {body_px} and {mono11_px} pixels "
                  f"(got {[f and f[3] for f in fonts]})")
            fw, fh = passphrase[2] - passphrase[0], passphrase[3] - passphrase[1]
            check((fw, fh) == field, f"{name}: passphrase field {fw} x {fh}, expected "
                                     f"{field[0]} x {field[1]}")
            check("fonts missing" not in station.log(), f"{name}: no 'fonts missing' line")
        finally:
            station.stop()
            check_no_wine_report(station.log(), f"{name}: the station")
            if failures:
                print(f"{name}: station log:\n" + station.log()[-2000:])
    finally:
        x.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--wine-run")
    ap.add_argument("--wineprefix")
    args = ap.parse_args()
    args.probe = os.path.abspath(args.probe)
    os.makedirs(args.work, exist_ok=True)
    for case in CASES:
        run_case(args, case)


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
