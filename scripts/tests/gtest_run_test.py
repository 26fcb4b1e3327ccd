#!/usr/bin/python3
"""Tests of scripts/gtest-run.py, the Windows build's runner of GoogleTest programs: a run that
ends before GoogleTest's closing summary fails even with status 0, the summary is found in colour
too, all of the program's output is passed on to a slow reader, and a program's own status is
kept. Each case is a stand-in program (a shell command) with the output and status of a real run.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gtest-run.py")
SUMMARY = "[==========] 3 tests from 1 test suite ran. (4 ms total)"
# As GoogleTest prints it with GTEST_COLOR=yes.
COLOURED = "\x1b[0;32m[==========] \x1b[m3 tests from 1 test suite ran. (4 ms total)"
# More than the pipes between the program, the runner and its reader hold (64 KiB each), so that
# a runner whose reader is slow still has some of it to pass on after the program has ended.
BULK = "$ i=0; while [ $i -lt 1000 ]; do printf '%099d\\n' $i; i=$((i + 1)); done"
# The reader of the runner's output begins this long after the program ended.
SLOW_READER = 8

# name, the program's output lines ("$ " before a shell command of the program instead), its
# status, the runner's expected status, a text its output must hold, and when the runner's output
# is read (0: as it comes; else that many seconds after the program has ended)
CASES = [
    ("every case ran", ["[ RUN      ] A.b", SUMMARY, "[  PASSED  ] 3 tests."], 0, 0, SUMMARY, 0),
    ("one summary of a single test", ["[==========] 1 test from 1 test suite ran. (0 ms total)"],
     0, 0, "1 test from", 0),
    ("a summary in colour", ["[ RUN      ] A.b", COLOURED], 0, 0, COLOURED, 0),
    ("a crash that Wine ended with status 0",
     ["[ RUN      ] A.b", "wine: Unhandled page fault on read access to 0000000000000000"], 0, 1,
     "before GoogleTest's closing summary", 0),
    ("an exit in the middle of a case", ["[==========] Running 3 tests from 1 test suite.",
                                         "[ RUN      ] A.b"], 0, 1, "its run broke off", 0),
    ("no output at all", [], 0, 1, "before GoogleTest's closing summary", 0),
    ("failed cases keep their status", ["[  FAILED  ] A.b (1 ms)", SUMMARY], 1, 1, "[  FAILED  ]", 0),
    ("a status of its own without a summary", ["[ RUN      ] A.b"], 3, 3, "[ RUN      ] A.b", 0),
    # A Wine helper process inherits the output and holds it open after the program has ended.
    ("a process left holding the output", [SUMMARY, "$ sleep 120 &"], 0, 0, SUMMARY, 0),
    ("the start line is not the summary", ["[==========] Running 3 tests from 1 test suite."], 0, 1,
     "its run broke off", 0),
    # CTest busy elsewhere: the summary comes after the program's end, and a helper holds the pipe.
    ("a slow reader of a long output", [BULK, SUMMARY, "$ sleep 120 &"], 0, 0, SUMMARY,
     SLOW_READER),
]


def program(lines, status, ended):
    script = "".join((line[2:] if line.startswith("$ ") else f"printf '%s\\n' '{line}'") + "\n"
                     for line in lines)
    return script + f": >{ended}; exit {status}"


def read_late(run, ended, seconds):
    """The runner's output, read only SECONDS after the program made the file ENDED."""
    for _ in range(600):
        if os.path.exists(ended) or run.poll() is not None:
            break
        time.sleep(0.1)
    time.sleep(seconds)
    return run.communicate(timeout=60)


def main():
    failed = 0
    work = tempfile.mkdtemp()
    for number, (name, lines, status, expected, shown, late) in enumerate(CASES):
        ended = os.path.join(work, f"ended-{number}")
        # A session of its own: what a case leaves running is ended with it.
        run = subprocess.Popen([sys.executable, RUNNER, "sh", "-c", program(lines, status, ended)],
                               text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
        try:
            if late:
                stdout, stderr = read_late(run, ended, late)
            else:
                stdout, stderr = run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            stdout, stderr = "", ""
            print(f"FAIL {name}: the runner had not ended after 60 s")
        finally:
            try:
                os.killpg(run.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            run.wait()
        ok = run.returncode == expected and shown in stdout
        print(("ok   " if ok else "FAIL ") + f"{name}: status {run.returncode} (expected "
              f"{expected}), output holds {shown!r}: {shown in stdout}", flush=True)
        if not ok:
            print(stdout + stderr)
            failed += 1
    shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
