"""What the window tests share: their check lines, polling, and an Xvfb of their own."""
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
