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

  windows_console_test.py --launcher EXE --station EXE --wine-run SCRIPT --wine-session SCRIPT
                          --wineprefix DIR --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from xtest import (Xvfb, check, check_no_wine_report, failures, start_wine_session,
                   stop_wine_session, tail)


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# The launcher's own statuses (console_launcher.cpp); it never returns 1.
LAUNCHER_STATUS = {
    2: "the launcher's own 2: its arguments, or its result file could not be made",
    3: "the launcher's own 3: no console with a screen buffer",
    4: "the launcher's own 4: CreateProcess of the station failed",
}


# Windows exit statuses that Wine's loader or a crash gives, by the low byte that reaches us.
NTSTATUS_BY_LOW_BYTE = {
    0x05: "0xC0000005, an access violation",
    0x35: "0xC0000135, a DLL not found",
    0x42: "0xC0000142, a DLL's start failed",
    0xFD: "0xC00000FD, a stack overflow",
    0x09: "0xC0000409, a fast fail or stack buffer overrun",
    0x3A: "0xC000013A, ended by Ctrl+C",
}


def explain_status(status):
    """What the launcher's exit status says. Wine ends the Unix process with the low byte of the
    Windows exit status, so an NTSTATUS such as 0xC0000005 arrives as 5."""
    if status < 0:
        return f"ended by signal {-status}"
    if status in LAUNCHER_STATUS:
        return LAUNCHER_STATUS[status]
    known = NTSTATUS_BY_LOW_BYTE.get(status)
    return ("not one of the launcher's own (2, 3, 4): Wine's own failure (its loader or server) "
            f"or the low byte 0x{status:02X} of a Windows exit status" +
            (f" (as of {known})" if known else ""))


# The prefix's start (at most 90 s), two launches and its stop (30 s) fit CTest's 300 s.
LAUNCH_TIMEOUT_S = 80


def launch(args, x, prefix, cwd, options, **extra_env):
    """Runs the launcher; returns its result lines and what reached Wine's standard error."""
    result = os.path.join(cwd, "result.txt")
    if os.path.exists(result):
        os.remove(result)
    env = dict(x.env, NO_COLOR="1", **extra_env)
    env.pop("PN_LOG", None)
    # Wine's err messages stay on for this run, whatever else the caller's WINEDEBUG turns off:
    # they are what tells why a launch failed that never reached the launcher's own code.
    env["WINEDEBUG"] = os.environ.get("WINEDEBUG", "-all") + ",err+all"
    # To a file, not a pipe: a Wine helper process that inherits a program's output holds a pipe
    # open until the server ends.
    log = os.path.join(cwd, "wine-output.txt")
    with open(log, "wb") as out:
        try:
            status = subprocess.run([args.wine_run, prefix, args.launcher, winpath(result),
                                     *options, winpath(os.path.join(cwd, "pn-station.exe"))],
                                    cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=LAUNCH_TIMEOUT_S).returncode
            how = f"status {status}: {explain_status(status) if status else 'ok'}"
        except subprocess.TimeoutExpired:
            status, how = None, f"not ended within {LAUNCH_TIMEOUT_S} s, stopped"
    output = open(log, "rb").read().decode("utf-8", "replace")
    print(output, end="")
    if not check(status == 0, f"the launcher ran ({how})"):
        if not os.path.exists(result):
            written = "absent: the launcher did not reach its own code (it makes the file first)"
        elif os.path.getsize(result) == 0:
            written = "made but empty: the launcher ended before its report"
        else:
            written = f"written ({os.path.getsize(result)} bytes)"
        errors = [line for line in output.splitlines() if ":err:" in line or "wine:" in line]
        print(f"     result file: {written}")
        print("     Wine's err messages of this launch:\n" + ("\n".join(errors) or "(none)"))
        print(f"     the prefix's log ({prefix}.log), last lines:\n{tail(prefix + '.log')}")
    lines = open(result, "rb").read().decode("utf-8", "replace").splitlines() \
        if os.path.exists(result) else []
    return lines, output


def value(lines, key):
    return next((line[len(key) + 1:] for line in lines if line.startswith(key + " ")), None)


def console(lines):
    return [line[len("line\t"):] for line in lines if line.startswith("line\t")]


def main():
    ap = argparse.ArgumentParser()
    for name in ("launcher", "station", "wine-run", "wine-session", "wineprefix", "work"):
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    cwd = tempfile.mkdtemp(prefix="windows-console-", dir=args.work)
    # No fonts\ beside it: the station logs "fonts missing" once its window is made.
    shutil.copy(args.station, os.path.join(cwd, "pn-station.exe"))
    # A Wine prefix of its own, as the launcher's console window comes and goes with it. Its
    # server and Wine's helper processes are started before the launches, as the shared prefix's
    # are: no launch is the first program on a fresh server.
    prefix = f"{args.wineprefix}-console"
    x = Xvfb()
    try:
        if not start_wine_session(args.wine_session, prefix, x.env):
            return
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
        stop_wine_session(args.wine_session, prefix)
        x.stop()


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
