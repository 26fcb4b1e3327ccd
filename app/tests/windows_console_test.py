#!/usr/bin/python3
"""The Windows program started from a console, under wine64 on Xvfb.

console_launcher.exe gets a console of its own (a console window on Xvfb) and starts
pn-station.exe in it without handing it standard handles, as cmd starts a GUI program; it then
reads its console's screen buffer. Checks: with only OpenGL 2.1 from the driver (Mesa's
MESA_GL_VERSION_OVERRIDE; Wine gives a program the X display of the process that started it,
whatever its environment says), the station ends with status 1 and its "Error: " line shows in
the console; with OpenGL 3, in a folder without fonts\\,
its log line "fonts missing" shows there, a Ctrl+C and a Ctrl+Break given to it as Windows gives
them (the system's control routine on a new thread of the station) are taken by its handler and
leave it running, and its window's close ends it with status 0. A console's close is not
delivered by Wine: it is seen in the handler's own test only.

  windows_console_test.py --launcher EXE --station EXE --wine-run SCRIPT --wineprefix DIR --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from xtest import Xvfb, check, check_no_wine_report, failures


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def launch(args, x, prefix, cwd, options, **extra_env):
    """Runs the launcher; returns its result lines and what reached Wine's standard error."""
    result = os.path.join(cwd, "result.txt")
    env = dict(x.env, NO_COLOR="1", **extra_env)
    env.pop("PN_LOG", None)
    # To a file, not a pipe: the Wine helper processes that the first program on a fresh Wine
    # server starts inherit its output and hold a pipe open until the server ends.
    log = os.path.join(cwd, "wine-output.txt")
    with open(log, "wb") as out:
        proc = subprocess.run([args.wine_run, prefix, args.launcher, winpath(result), *options,
                               winpath(os.path.join(cwd, "pn-station.exe"))],
                              cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=240)
    output = open(log, "rb").read().decode("utf-8", "replace")
    print(output, end="")
    check(proc.returncode == 0, f"the launcher ran (status {proc.returncode})")
    lines = open(result, "rb").read().decode("utf-8", "replace").splitlines() \
        if os.path.exists(result) else []
    return lines, output


def value(lines, key):
    return next((line[len(key) + 1:] for line in lines if line.startswith(key + " ")), None)


def console(lines):
    return [line[len("line\t"):] for line in lines if line.startswith("line\t")]


def main():
    ap = argparse.ArgumentParser()
    for name in ("launcher", "station", "wine-run", "wineprefix", "work"):
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    cwd = tempfile.mkdtemp(prefix="windows-console-", dir=args.work)
    # No fonts\ beside it: the station logs "fonts missing" once its window is made.
    shutil.copy(args.station, os.path.join(cwd, "pn-station.exe"))
    # A Wine prefix of its own, as the launcher's console window comes and goes with it.
    prefix = f"{args.wineprefix}-console"
    x = Xvfb()
    try:
        lines, output = launch(args, x, prefix, cwd, [], MESA_GL_VERSION_OVERRIDE="2.1")
        shown = console(lines)
        print("console:\n" + "\n".join(shown))
        check(value(lines, "exit") == "1", f"exit status 1 without OpenGL 3 (got {value(lines, 'exit')})")
        errors = [line for line in shown if line.startswith("Error: ")]
        check(len(errors) == 1, f"the start failure's \"Error: \" line shows in the console: {errors!r}")
        check_no_wine_report(output, "the station without OpenGL 3")

        lines, output = launch(args, x, prefix, cwd, ["--until", "fonts missing", "--ctrl"])
        shown = console(lines)
        print("console:\n" + "\n".join(shown))
        logged = [line for line in shown if "pn_dev_station::app: fonts missing in" in line]
        check(len(logged) == 1, f"the log line shows in the console: {logged!r}")
        check(value(lines, "ctrl-c") == "1",
              f"the station's handler took the Ctrl+C (control routine: {value(lines, 'ctrl-c')})")
        check(value(lines, "ctrl-break") == "1",
              f"the station's handler took the Ctrl+Break (control routine: {value(lines, 'ctrl-break')})")
        check(value(lines, "ended-after-ctrl") == "0",
              "the station still runs after the Ctrl+C and the Ctrl+Break")
        check(value(lines, "exit") == "0", f"its window's close ends it with status 0 (got "
              f"{value(lines, 'exit')}; WM_CLOSE to the visible of its windows: {value(lines, 'windows')}; "
              f"left running: {value(lines, 'not-ended')})")
        check_no_wine_report(output, "the station with its window")
    finally:
        x.stop()
        wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        subprocess.run([wineserver, "-k"], env=dict(os.environ, WINEPREFIX=prefix),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
