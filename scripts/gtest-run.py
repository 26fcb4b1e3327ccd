#!/usr/bin/python3
"""Runs a GoogleTest program, passing its output through, and fails when the program ended
before GoogleTest's closing summary:

  gtest-run.py PROGRAM [ARGS...]     (PROGRAM may be an emulator followed by the program)

The Windows build's CTest runs each GoogleTest program through it. Under Wine a program whose
main thread crashed, or that called ExitProcess(0) in the middle of its cases, can end with
status 0; only the missing summary shows that its cases did not all run. The program's own
non-zero status is kept (GoogleTest prints its summary also when cases failed).

Its output is read as it comes: a Wine helper process that inherits the pipe may hold it open
after the program has ended, so the pipe is drained for a short while only once the program is
gone.
"""
import re
import subprocess
import sys
import threading

# "[==========] 12 tests from 3 test suites ran. (40 ms total)", printed once every case has run.
SUMMARY = re.compile(rb"^\[==========\] \d+ tests? from \d+ test (suites?|cases?) ran\.")


def main():
    if len(sys.argv) < 2:
        print("usage: gtest-run.py PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    proc = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    seen = []

    def relay():
        out = sys.stdout.buffer
        for line in proc.stdout:
            if SUMMARY.match(line):
                seen.append(line)
            out.write(line)
            out.flush()

    reader = threading.Thread(target=relay, daemon=True)
    reader.start()
    status = proc.wait()
    reader.join(5)
    if status != 0:
        # A signal's number as a shell gives it (128 + N).
        return status if status > 0 else 128 - status
    if not seen:
        print(f"FAIL {' '.join(sys.argv[1:])} ended with status 0 before GoogleTest's closing "
              "summary (\"[==========] N tests from M test suites ran.\"): its run broke off, "
              "by a crash or an exit in the middle of a case", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
