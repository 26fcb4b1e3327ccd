"""What the window tests share: their check lines, polling, an Xvfb of their own, and the Wine
prefixes that the Windows tests start as sessions."""
import os
import re
import subprocess
import sys
import time

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


# Wine's heap checks (WINEDEBUG=warn+heap in the Windows test phase) report a damaged heap so,
# and Wine reports an exception or page fault that no handler took with "wine: Unhandled".
WINE_REPORT = re.compile(r":(err|warn):heap:|wine: Unhandled")


def check_no_wine_report(text, whose):
    """A Wine heap or crash report in a program's standard error fails the test, as its CTest
    output would."""
    found = WINE_REPORT.search(text)
    line = text[text.rfind("\n", 0, found.start()) + 1:text.find("\n", found.start())] if found else ""
    return check(not found, f"{whose}: no Wine heap or crash report" + (f" (got {line!r})" if found else ""))


def wait_for(test, seconds, step=0.1):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(step)
    return test()


class Xvfb:
    """An X server on a display it picks itself (-displayfd), so no other server is taken. It
    keeps its resources (Xft.dpi) when its last client leaves (-noreset)."""

    def __init__(self, screen="1280x900x24"):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0",
                                      screen, "-nolisten", "tcp"],
                                     pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as reported:
            while not number.endswith(b"\n"):
                chunk = reported.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            self.proc.kill()
            sys.exit("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)

    def run(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def tail(path, lines=40):
    """The last lines of a file, or what stands in its place."""
    if not os.path.exists(path):
        return f"({path} absent)"
    text = open(path, "rb").read().decode("utf-8", "replace").splitlines()
    return "\n".join(text[-lines:]) or f"({path} empty)"


# A test's prefix outlives its test by at most this: CTest's time-out ends a test without its
# `finally`, so its server ends by itself this long after the prefix's last program (and with it
# the helper processes). Longer than any pause between a test's programs.
SESSION_LINGER_SECONDS = 30
# The session's own waits, inside a window test's CTest time-out (300 s) beside its other waits.
# A start on a fresh prefix took 17 to 38 s on 2 busy cores (the prefix's log gives the time).
SESSION_START_SECONDS = 90
SESSION_STOP_SECONDS = 30


def start_wine_session(script, prefix, env):
    """Starts the Wine prefix PREFIX as a session (scripts/wine-session.sh start: made, its
    server persistent until SESSION_LINGER_SECONDS after its last program, its helper processes
    started), so that no program of the test is the first on a fresh server. A server that an
    earlier run left there is ended first, as the check line then says. A check line; when it
    fails, the prefix's log follows it."""
    try:
        session = subprocess.run(["bash", script, "start", prefix, str(SESSION_LINGER_SECONDS)],
                                 env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=SESSION_START_SECONDS)
        status, said = session.returncode, session.stderr.strip()
    except subprocess.TimeoutExpired:
        status, said = "none", f"not started in {SESSION_START_SECONDS} s"
    if check(status == 0, f"the Wine prefix {prefix} started (status {status}) {said}"):
        return True
    print(f"     the prefix's log ({prefix}.log), last lines:\n{tail(prefix + '.log')}")
    return False


def stop_wine_session(script, prefix):
    try:
        subprocess.run(["bash", script, "stop", prefix], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=SESSION_STOP_SECONDS)
    except subprocess.TimeoutExpired:
        check(False, f"the Wine prefix {prefix} stopped within {SESSION_STOP_SECONDS} s (its "
              f"server ends by itself {SESSION_LINGER_SECONDS} s after its last program)")
