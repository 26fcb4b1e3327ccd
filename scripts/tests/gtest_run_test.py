#!/usr/bin/python3
"""Tests of scripts/gtest-run.py, the Windows build's runner of GoogleTest programs: a run that
ends before GoogleTest's closing summary fails even with status 0, and a program's own status is
kept. Each case is a stand-in program (a shell command) with the output and status of a real run.
"""
import os
import signal
import subprocess
import sys

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gtest-run.py")
SUMMARY = "[==========] 3 tests from 1 test suite ran. (4 ms total)"

# name, the program's output lines, its status, the runner's expected status, a text its
# output must hold
CASES = [
    ("every case ran", ["[ RUN      ] A.b", SUMMARY, "[  PASSED  ] 3 tests."], 0, 0, SUMMARY),
    ("one summary of a single test", ["[==========] 1 test from 1 test suite ran. (0 ms total)"],
     0, 0, "1 test from"),
    ("a crash that Wine ended with status 0",
     ["[ RUN      ] A.b", "wine: Unhandled page fault on read access to 0000000000000000"], 0, 1,
     "before GoogleTest's closing summary"),
    ("an exit in the middle of a case", ["[==========] Running 3 tests from 1 test suite.",
                                         "[ RUN      ] A.b"], 0, 1, "its run broke off"),
    ("no output at all", [], 0, 1, "before GoogleTest's closing summary"),
    ("failed cases keep their status", ["[  FAILED  ] A.b (1 ms)", SUMMARY], 1, 1, "[  FAILED  ]"),
    ("a status of its own without a summary", ["[ RUN      ] A.b"], 3, 3, "[ RUN      ] A.b"),
    # A Wine helper process inherits the output and holds it open after the program has ended.
    ("a process left holding the output", [SUMMARY, "' ; sleep 120 & printf '%s\\n' '"], 0, 0,
     SUMMARY),
    ("the start line is not the summary", ["[==========] Running 3 tests from 1 test suite."], 0, 1,
     "its run broke off"),
]


def main():
    failed = 0
    for name, lines, status, expected, shown in CASES:
        script = "".join(f"printf '%s\\n' '{line}'; " for line in lines) + f"exit {status}"
        # A session of its own: what a case leaves running is ended with it.
        run = subprocess.Popen([sys.executable, RUNNER, "sh", "-c", script], text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
        try:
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
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
