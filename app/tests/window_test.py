#!/usr/bin/python3
"""The station's window under Xvfb, driven from outside as an operator would.

Needs the card bench (pcscd, vpcd, the simulated fob) and the test key service running (CTest
fixtures card_bench and keyservice). Checks: title and size; the passphrase typed with xdotool
connects; a fob placed on the reader is provisioned, with its steps and the log on screen
(pixels of known colours); "Copy" of the audit record puts exactly one JSON document on the
clipboard; closing the window during a run hides it at once and ends the process with status 0
(the times to the window hidden and to the process's end are printed).

  window_test.py --station BIN --probe BIN --work DIR --keyservice DIR --source DIR [--cpu]

--cpu does not test: it prints the window's CPU use over 10 s idle and over a provisioning run.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from xtest import Xvfb, check, failures, wait_for

TITLE = "Pellanor — from files"
DONE = (80, 200, 80)         # a finished step
OUTCOME_OK = (80, 220, 80)   # "Provisioning OK -- n APDUs"
LOG_INFO = (180, 180, 180)   # an INFO line of the log panel
AUDIT_KEYS = {"transaction_id", "fob_uid", "timestamp_iso8601", "overall_result", "stage_reached",
              "error", "sleep_mode", "apdu_trace"}
AUDIT_REQUIRED = AUDIT_KEYS - {"error"}  # no error member after a successful run


class KeyService:
    def __init__(self, directory):
        self.dir = directory
        self.port = open(os.path.join(directory, "control-port")).read().strip()
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, method, path, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}",
                                     data=json.dumps(body).encode() if body is not None else None,
                                     method=method)
        return json.loads(self.opener.open(req, timeout=10).read() or b"null")

    def containers_served(self):
        return sum(1 for e in self.call("GET", "/log")
                   if e.get("path", "").endswith("/cryptoContainers") and e.get("status") == 200)

    def seeds_issued(self):
        return sum(1 for e in self.call("GET", "/log") if e.get("path", "").endswith("/seeds")
                   and e.get("status") == 200)


def fob(work, request):
    s = socket.socket(socket.AF_UNIX)
    s.connect(os.path.join(work, "fob.sock"))
    s.sendall(json.dumps(request).encode() + b"\n")
    reply = json.loads(s.makefile().readline())
    s.close()
    if not reply.get("ok"):
        raise RuntimeError(f"fob: {reply}")
    return reply


class Station:
    """The probe build of the station: it also prints its widgets' rectangles on stdout."""

    def __init__(self, binary, cwd, env):
        self.widgets = {}
        self.lock = threading.Lock()
        self.stderr_path = os.path.join(cwd, "station.log")
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([binary], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 4 and parts[0] == "widget":
                with self.lock:
                    self.widgets[(parts[1], parts[2])] = [int(v) for v in parts[3].split()]

    def centre(self, kind, text):
        with self.lock:
            r = self.widgets.get((kind, text))
        return None if r is None else ((r[0] + r[2]) // 2, (r[1] + r[3]) // 2)

    def wait_widget(self, kind, text, seconds=60):
        return wait_for(lambda: self.centre(kind, text), seconds)

    def log(self):
        self.stderr.flush()
        return open(self.stderr_path, errors="replace").read()

    def cpu_ticks(self):
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime


def screenshot(x, path):
    x.run("import", "-window", "root", "-crop", "1280x860+0+0", path)
    data = subprocess.run(["convert", path, "ppm:-"], capture_output=True, check=True).stdout
    # P6\n<w> <h>\n255\n<rgb bytes>
    header = data.split(b"\n", 3)
    width, height = (int(v) for v in header[1].split())
    return width, height, header[3]


def count_colour(shot, colour, top=0, bottom=None, tolerance=8):
    """Pixels of the colour (text drawn in it at full coverage), within the tolerance."""
    width, height, pixels = shot
    bottom = height if bottom is None else bottom
    r0, g0, b0 = colour
    n = 0
    for y in range(top, bottom):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        for i in range(0, len(row), 3):
            if (abs(row[i] - r0) <= tolerance and abs(row[i + 1] - g0) <= tolerance and
                    abs(row[i + 2] - b0) <= tolerance):
                n += 1
    return n


def close_and_wait_hidden(x, station, window, deadline):
    """After a close request: the time at which the window was seen unmapped while it still
    existed and the process still ran; None when the process ended (or the deadline passed)
    with the window still on screen."""
    while time.monotonic() < deadline and station.proc.poll() is None:
        visible = x.run("xdotool", "search", "--onlyvisible", "--name", "Pellanor").stdout.split()
        if window not in visible:
            exists = x.run("xdotool", "getwindowname", window).returncode == 0
            if exists and station.proc.poll() is None:
                return time.monotonic()
        time.sleep(0.005)
    return None


def station_dir(work, keyservice, source):
    d = tempfile.mkdtemp(prefix="window-test-", dir=work)
    os.makedirs(os.path.join(d, "data"))
    shutil.copy(os.path.join(keyservice, "vopa-config.toml"), os.path.join(d, "data"))
    shutil.copy(os.path.join(source, "data", "dev_profiles.toml"), os.path.join(d, "data"))
    return d


def start_station(args, make_station=Station):
    """The key service reset, the reader emptied, then the probe build under a new Xvfb in a
    folder of its own: (key service, passphrase, Xvfb, folder, station)."""
    ks = KeyService(args.keyservice)
    ks.call("POST", "/reset", {})
    passphrase = open(os.path.join(args.keyservice, "passphrase.txt")).read()
    fob(args.work, {"cmd": "remove", "reader": 0})
    x = Xvfb()
    cwd = station_dir(args.work, args.keyservice, args.source)
    env = dict(x.env, NO_COLOR="1", PN_LOG="pn_dev_station=info,pn_provision=info",
               NO_PROXY="127.0.0.1,localhost", no_proxy="127.0.0.1,localhost")
    return ks, passphrase, x, cwd, make_station(args.probe, cwd, env)


def stop_station(station, x, work):
    """Ends the station if it still runs, empties the reader and stops Xvfb."""
    if station.proc.poll() is None:
        station.proc.kill()
        station.proc.wait()
    fob(work, {"cmd": "remove", "reader": 0})
    x.stop()


def connect(x, station, ks, passphrase):
    """Types the passphrase into its field; whether the station then fetched a seed."""
    field = station.wait_widget("field", "passphrase", 20)
    if not check(bool(field), "the passphrase field is shown"):
        return False
    x.run("xdotool", "mousemove", str(field[0]), str(field[1]), "click", "1")
    time.sleep(0.3)
    x.run("xdotool", "type", "--delay", "30", passphrase)
    return check(bool(wait_for(ks.seeds_issued, 30)), "typing the passphrase connects")


def provision_and_wait(station, work, seconds=60):
    fob(work, {"cmd": "insert", "reader": 0, "card": {"fob": "fob-p"}})
    return station.wait_widget("section", "Audit record (JSON)", seconds)


def main():
    ap = argparse.ArgumentParser()
    for name in ("station", "probe", "work", "keyservice", "source"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--cpu", action="store_true")
    args = ap.parse_args()
    for name in ("station", "probe", "work", "keyservice", "source"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    # Without a display the program fails at once with an "Error: " line.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    r = subprocess.run([args.station], env=env, capture_output=True, text=True, timeout=30)
    if not args.cpu:
        check(r.returncode == 1 and r.stderr.startswith("Error: "),
              f"without a display: status 1 and 'Error: ' (got {r.returncode}, {r.stderr[:80]!r})")

    ks, passphrase, x, cwd, station = start_station(args)
    try:
        found = wait_for(lambda: x.run("xdotool", "search", "--name", "Pellanor").stdout.split(), 20)
        if not check(bool(found), "the window opens"):
            return
        window = found[0]
        if not args.cpu:
            name = x.run("xdotool", "getwindowname", window).stdout.strip()
            check(name == TITLE, f"title {name!r}")
            geometry = x.run("xdotool", "getwindowgeometry", window).stdout
            check("Geometry: 1280x860" in geometry, f"size 1280 x 860 ({geometry.split()[-1]})")

        if not connect(x, station, ks, passphrase):
            return

        if args.cpu:
            time.sleep(1)
            t0 = station.cpu_ticks()
            time.sleep(10)
            idle = (station.cpu_ticks() - t0) / os.sysconf("SC_CLK_TCK") / 10 * 100
            t0, start = station.cpu_ticks(), time.monotonic()
            provision_and_wait(station, args.work)
            busy_s = time.monotonic() - start
            busy = (station.cpu_ticks() - t0) / os.sysconf("SC_CLK_TCK") / busy_s * 100
            print(f"window CPU: idle {idle:.1f} % of a core over 10 s; "
                  f"{busy:.1f} % over a provisioning run of {busy_s:.1f} s")
            return

        if not check(bool(provision_and_wait(station, args.work)), "fob-p is provisioned"):
            print(station.log()[-3000:])
            return
        time.sleep(0.5)
        shot = screenshot(x, os.path.join(cwd, "provisioned.png"))
        log_top = station.centre("button", "Clear")[1] - 12
        check(count_colour(shot, DONE, 0, log_top) > 50, "finished steps in green on screen")
        check(count_colour(shot, OUTCOME_OK, 0, log_top) > 20, "the outcome line in green")
        check(count_colour(shot, LOG_INFO, log_top) > 50, "INFO lines in the log panel")

        section = station.centre("section", "Audit record (JSON)")
        x.run("xdotool", "mousemove", str(section[0]), str(section[1]), "click", "1")
        copy = station.wait_widget("button", "Copy#1", 10)  # the log toolbar's comes first
        # Scroll the central panel until the button is in view above the log panel.
        x.run("xdotool", "mousemove", "640", "300", "click", "--repeat", "15", "--delay", "50", "5")
        copy = wait_for(lambda: (c := station.centre("button", "Copy#1")) and c[1] < log_top - 10
                        and c, 10)
        if check(bool(copy), "the audit section opens with its Copy button"):
            x.run("xdotool", "mousemove", str(copy[0]), str(copy[1]), "click", "1")
            time.sleep(0.5)
            text = x.run("xclip", "-o", "-selection", "clipboard").stdout
            try:
                record = json.loads(text)
                parsed = True
            except ValueError:
                record, parsed = {}, False
            fob_p = next(f for f in json.load(open(os.path.join(args.source, "testing", "data",
                                                             "fobs.json")))["fobs"]
                         if f["name"] == "fob-p")
            check(parsed and isinstance(record, dict) and text == text.strip() and
                  AUDIT_REQUIRED <= set(record) <= AUDIT_KEYS and
                  record.get("fob_uid") in (fob_p["uid"], fob_p.get("chip_id")) and
                  len(record.get("apdu_trace", [])) > 0,
                  "the clipboard holds exactly the audit record JSON of fob-p")
            if failures and failures[-1].startswith("the clipboard"):
                print(f"clipboard ({len(text)} bytes): {text[:400]!r}")
            check(passphrase not in text and passphrase not in station.log(),
                  "the passphrase is neither on the clipboard nor in the log")

        # A new run, and the window closed while it runs: once the payload delivery has begun,
        # which a job goes on with to its end. The fob answers slowly, so that the run lasts
        # seconds after the close request.
        fob(args.work, {"cmd": "remove", "reader": 0})
        time.sleep(1.5)
        containers = ks.containers_served()
        fob(args.work, {"cmd": "insert", "reader": 0,
                        "card": {"fob": "fob-p", "faults": {"delay_ms": 100}}})
        check(bool(wait_for(lambda: ks.containers_served() > containers, 30, 0.02)),
              "a second run starts")
        check(bool(wait_for(lambda: any(e["cmd"][2:4] == "e2" for e in
                                        fob(args.work, {"cmd": "log", "reader": 0})["entries"]),
                            30, 0.02)),
              "the second run delivers its payload")
        closed_at = time.monotonic()
        subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "xclose.py"),
                        window], env=x.env, check=True)
        hidden_at = close_and_wait_hidden(x, station, window, closed_at + 30)
        try:
            status = station.proc.wait(max(closed_at + 30 - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            status = None
        exited_at = time.monotonic()
        hidden = "never" if hidden_at is None else f"{(hidden_at - closed_at) * 1000:.0f} ms"
        print(f"closing during a run: window hidden after {hidden}, "
              f"process ended after {exited_at - closed_at:.1f} s", flush=True)
        check(hidden_at is not None, "closing hides the window before the process ends")
        check(status == 0, f"closing the window during a run exits with 0 (got {status})")
        log = station.log()
        check("terminate called" not in log and "Segmentation" not in log, "no crash at exit")
    finally:
        stop_station(station, x, args.work)

    if failures:
        sys.exit(f"{len(failures)} check(s) failed")


if __name__ == "__main__":
    main()
