#!/usr/bin/python3
"""Runs a GoogleTest program, passing its output through, and fails when the program ended
before GoogleTest's closing summary:

  gtest-run.py PROGRAM [ARGS...]     (PROGRAM may be an emulator followed by the program)

The Windows build's CTest runs each GoogleTest program through it. Under Wine a program whose
main thread crashed, or that called ExitProcess(0) in the middle of its cases, can end with
status 0; only the missing summary shows that its cases did not all run. The program's own
non-zero status is kept (GoogleTest prints its summary also when cases failed). The summary is
found with colours on too (GTEST_COLOR=yes).

Its output is passed on as it comes, however slowly the reader of this runner's output takes it.
A Wine helper process that inherits the pipe may hold it open after the program has ended, so the
pipe is not read to its end: everything the program wrote was in the pipe when it ended, and all
of that is passed on; then what others still write, until the pipe has been quiet for
QUIET_SECONDS, or for at most LATE_SECONDS after the program's end.
"""
import fcntl
import os
import re
import select
import struct
import subprocess
import sys
import termios
import time

# "[==========] 12 tests from 3 test suites ran. (40 ms total)", printed once every case has run.
SUMMARY = re.compile(rb"^\[==========\] \d+ tests? from \d+ test (suites?|cases?) ran\.")
# The colour sequences GoogleTest puts around its markers ("\x1b[0;32m[==========] \x1b[m").
COLOUR = re.compile(rb"\x1b\[[0-9;]*m")
# Output of other processes that still hold the pipe after the program has ended.
QUIET_SECONDS = 1
LATE_SECONDS = 30


class Relay:
    """Passes the program's output on and notes its summary line."""

    def __init__(self):
        self.partial = b""
        self.summary = False

    def take(self, data):
        out = sys.stdout.buffer
        out.write(data)
        out.flush()
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            if SUMMARY.match(COLOUR.sub(b"", line)):
                self.summary = True

    def end(self):
        if SUMMARY.match(COLOUR.sub(b"", self.partial)):
            self.summary = True


def unread(fd):
    """The number of bytes waiting in the pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def ready(fd, seconds):
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(None if seconds is None else int(seconds * 1000)))


def main():
    if len(sys.argv) < 2:
        print("usage: gtest-run.py PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    proc = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    fd = proc.stdout.fileno()
    relay = Relay()
    ended = None
    owed = 0
    while True:
        if ended is None and proc.poll() is not None:
            ended = time.monotonic()
            # All it wrote is in the pipe now: that much is read, however long it takes.
            owed = unread(fd)
        if ended is None:
            # Woken now and then to see whether the program has ended.
            wait = 0.2
        elif owed > 0:
            wait = None
        else:
            wait = min(QUIET_SECONDS, LATE_SECONDS - (time.monotonic() - ended))
            if wait <= 0:
                break
        if not ready(fd, wait):
            if ended is None:
                continue
            break
        data = os.read(fd, 65536)
        if not data:
            break
        owed = max(0, owed - len(data))
        relay.take(data)
    relay.end()
    status = proc.wait()
    if status != 0:
        # A signal's number as a shell gives it (128 + N).
        return status if status > 0 else 128 - status
    if not relay.summary:
        print(f"FAIL {' '.join(sys.argv[1:])} ended with status 0 before GoogleTest's closing "
              "summary (\"[==========] N tests from M test suites ran.\"): its run broke off, "
              "by a crash or an exit in the middle of a case", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
