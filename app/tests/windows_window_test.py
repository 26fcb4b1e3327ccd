#!/usr/bin/python3
"""The Windows build's window under wine64 on Xvfb, driven from outside with xdotool.

Needs the test key service running (CTest fixture keyservice). Checks: the window's title and
size; the fonts in fonts/ beside the program are found (no "fonts missing" line); the
passphrase typed with xdotool connects to the key service (a seed is issued); the GUI program's
standard error, sent to a file with colours on, holds the connect's log lines. A fob cannot be
provisioned here: Wine's WinSCard does not reach pcscd.

  windows_window_test.py --probe EXE --wine-run SCRIPT --wine-session SCRIPT --wineprefix DIR
                         --keyservice DIR --work DIR --source DIR [--screenshot PNG]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from xtest import (Xvfb, check, check_no_wine_report, failures, start_wine_session,
                   stop_wine_session, wait_for)

TITLE = "Pellanor — from files"


def seeds_issued(control_port):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    log = json.loads(opener.open(f"http://127.0.0.1:{control_port}/log", timeout=10).read())
    return sum(1 for e in log if e.get("path", "").endswith("/seeds") and e.get("status") == 200)


def reset(control_port):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    req = urllib.request.Request(f"http://127.0.0.1:{control_port}/reset", data=b"{}",
                                 method="POST")
    opener.open(req, timeout=10).read()


def logged_line(cwd, text):
    with open(os.path.join(cwd, "station.log"), "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    return next((line for line in lines if text in line), None)


class Station:
    """The probe build: it also prints its widgets' rectangles (client coordinates) on stdout."""

    def __init__(self, command, cwd, env):
        self.widgets = {}
        self.lock = threading.Lock()
        self.stderr = open(os.path.join(cwd, "station.log"), "w")
        self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, errors="replace")
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\r\n").split("\t")
            if len(parts) == 4 and parts[0] == "widget":
                with self.lock:
                    self.widgets[(parts[1], parts[2])] = [int(v) for v in parts[3].split()]

    def centre(self, kind, text):
        with self.lock:
            r = self.widgets.get((kind, text))
        return None if r is None else ((r[0] + r[2]) // 2, (r[1] + r[3]) // 2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def main():
    ap = argparse.ArgumentParser()
    for name in ("probe", "wine-run", "wine-session", "wineprefix", "keyservice", "work", "source"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--screenshot")
    args = ap.parse_args()
    for name in ("probe", "wine_run", "wine_session", "wineprefix", "keyservice", "work", "source"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    control_port = open(os.path.join(args.keyservice, "control-port")).read().strip()
    passphrase = open(os.path.join(args.keyservice, "passphrase.txt")).read()
    reset(control_port)

    # The folder the station runs in, as on a Windows machine: the program, fonts/, data/ with
    # the configuration and the device profiles.
    os.makedirs(args.work, exist_ok=True)
    cwd = tempfile.mkdtemp(prefix="windows-window-", dir=args.work)
    os.makedirs(os.path.join(cwd, "data"))
    shutil.copy(os.path.join(args.keyservice, "vopa-config.toml"), os.path.join(cwd, "data"))
    shutil.copy(os.path.join(args.source, "data", "dev_profiles.toml"), os.path.join(cwd, "data"))
    exe = os.path.join(cwd, "pn-station.exe")
    shutil.copy(args.probe, exe)
    shutil.copytree(os.path.join(os.path.dirname(args.probe), "fonts"), os.path.join(cwd, "fonts"))

    # A screen with room for the window and its frame: on a 1280 px wide one, the station fits
    # its 1280 px client area and Wine's frame to the screen, 1272 px wide. The Wine server keeps
    # the screen it was first shown, so the test has a prefix of its own, whose server and
    # helper processes are started on this screen before the station.
    x = Xvfb(screen="1600x1000x24")
    prefix = f"{args.wineprefix}-window"
    if not start_wine_session(args.wine_session, prefix, x.env):
        stop_wine_session(args.wine_session, prefix)
        x.stop()
        return
    # Colours on: standard error is a file here, which gets the plain lines all the same.
    env = dict(x.env, PN_LOG="pn_dev_station=info",
               NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    env.pop("NO_COLOR", None)
    station = Station([args.wine_run, prefix, exe], cwd, env)
    try:
        found = wait_for(lambda: x.run("xdotool", "search", "--name", "Pellanor").stdout.split(), 60)
        if not check(bool(found), "the window opens under Wine"):
            return
        window = found[0]
        name = x.run("xdotool", "getwindowname", window).stdout.strip()
        check(name == TITLE, f"title {name!r}")
        field = wait_for(lambda: station.centre("field", "passphrase"), 30)
        # Once it draws: the window is fitted to the screen before it is shown, and Wine's X
        # window takes that size only after it has appeared.
        geometry = x.run("xdotool", "getwindowgeometry", window).stdout
        check("Geometry: 1280x860" in geometry, f"size 1280 x 860 ({geometry.split()[-1]})")
        if not check(bool(field), "the passphrase field is drawn"):
            return
        # The fonts are read before the first frame is drawn.
        log = open(os.path.join(cwd, "station.log"), errors="replace").read()
        check("fonts missing" not in log, "the fonts beside the program are used")
        # xdotool's coordinates relative to the window's client area.
        x.run("xdotool", "mousemove", "--window", window, str(field[0]), str(field[1]))
        x.run("xdotool", "click", "1")
        time.sleep(0.5)
        x.run("xdotool", "type", "--delay", "30", passphrase)
        connected = wait_for(lambda: seeds_issued(control_port), 40)
        check(bool(connected), "typing the passphrase connects to the key service")
        logged = wait_for(lambda: logged_line(cwd, "pn_dev_station::vopa_client: CA cert loaded"),
                          10)
        check(bool(logged), "standard error, sent to a file, holds the connect's log lines")
        if args.screenshot:
            time.sleep(1.0)
            x.run("import", "-window", window, args.screenshot)
    finally:
        station.stop()
        stop_wine_session(args.wine_session, prefix)
        x.stop()
    check_no_wine_report(open(os.path.join(cwd, "station.log"), errors="replace").read(),
                         "the station")
    if failures:
        print("station log:\n" + open(os.path.join(cwd, "station.log"), errors="replace").read()[-3000:])


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
