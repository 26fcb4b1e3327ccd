#!/usr/bin/python3
"""The Windows program file and its start without a display, under wine64.

Checks: pn-station.exe (and the probe build) is a GUI program in its PE header; it carries the
application manifest with long paths, per-monitor DPI awareness v2 and UTF-8 as its code page;
it holds no debug sections and no symbol table; started without a display and with standard
error sent to a file, it exits with status 1 and that file holds its "Error: " line.

  windows_program_test.py --station EXE --probe EXE --objdump OBJDUMP --wine-run SCRIPT
                          --wineprefix DIR --work DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from xtest import check, check_no_wine_report, failures

SMI_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SMI_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SMI_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"


def objdump(tool, flag, exe):
    return subprocess.run([tool, flag, exe], capture_output=True, text=True, check=True).stdout


def subsystem(tool, exe):
    m = re.search(r"^Subsystem\s+\S+\s+\((.*)\)", objdump(tool, "-p", exe), re.M)
    return m.group(1) if m else None


def manifest(exe):
    """The manifest as the resource section holds it: the one XML document in the file."""
    data = open(exe, "rb").read()
    start = data.find(b"<?xml")
    end = data.find(b"</assembly>", start)
    if start < 0 or end < 0:
        return None
    return ET.fromstring(data[start:end + len(b"</assembly>")])


def setting(root, tag):
    found = root.find(".//" + tag)
    return None if found is None else found.text.strip()


def main():
    ap = argparse.ArgumentParser()
    for name in ("station", "probe", "objdump", "wine-run", "wineprefix", "work"):
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()

    for exe in (args.station, args.probe):
        name = os.path.basename(exe)
        kind = subsystem(args.objdump, exe)
        check(kind == "Windows GUI", f"{name} is a GUI program (PE subsystem {kind!r})")

    root = manifest(args.station)
    if check(root is not None, "the program carries an application manifest"):
        check(setting(root, SMI_2016 + "longPathAware") == "true", "manifest: longPathAware")
        check(setting(root, SMI_2016 + "dpiAwareness") == "PerMonitorV2",
              "manifest: per-monitor DPI awareness v2")
        check(setting(root, SMI_2005 + "dpiAware") == "true/pm",
              "manifest: per-monitor DPI awareness before Windows 10 1607")
        check(setting(root, SMI_2019 + "activeCodePage") == "UTF-8",
              "manifest: UTF-8 active code page")

    sections = objdump(args.objdump, "-h", args.station)
    debug = sorted(set(re.findall(r"\s(\.debug\w*)\s", sections)))
    check(not debug, f"no debug sections ({' '.join(debug) or 'none'})")
    symbols = objdump(args.objdump, "-t", args.station)
    check("[" not in symbols, "no symbol table")
    size = os.path.getsize(args.station)
    print(f"     {os.path.basename(args.station)}: {size / 1e6:.1f} MB")

    # No display: the window cannot open. Standard error goes to a file, as `2> station.log`.
    os.makedirs(args.work, exist_ok=True)
    cwd = tempfile.mkdtemp(prefix="windows-program-", dir=args.work)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    log = os.path.join(cwd, "station.log")
    # A Wine prefix of its own: a Wine server whose desktop was first made without a display
    # keeps Wine's default 1024 x 768 screen, which the window tests on the shared prefix would
    # then be fitted to.
    prefix = f"{args.wineprefix}-nodisplay"
    with open(log, "wb") as err:
        proc = subprocess.run([args.wine_run, prefix, args.station], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                              timeout=120)
    wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    subprocess.run([wineserver, "-k"], env=dict(env, WINEPREFIX=prefix),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    text = open(log, "rb").read().decode("utf-8", "replace")
    check(proc.returncode == 1, f"exit status 1 without a display (got {proc.returncode})")
    lines = [line for line in text.splitlines() if line.startswith("Error: ")]
    check(len(lines) == 1, f"the redirected standard error holds the \"Error: \" line: {lines!r}")
    check_no_wine_report(text, "the station without a display")
    if failures:
        print("standard error:\n" + text[-3000:])


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
