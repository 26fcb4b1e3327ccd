#!/usr/bin/python3
"""Tests of scripts/wine-session.sh on a fresh Wine prefix of its own: a start ends the server
that an earlier run left in the prefix (one whose test was ended before its stop) and says so,
rather than taking it over; and a session started with a time ends by itself, helper processes
and all, once its last program has gone that long.

  wine_session_test.py --work DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine-session.sh")
# The time a session is given here, and how long its end is waited for beyond it.
LINGER_SECONDS = 3
END_WAIT_SECONDS = 30


def prefix_processes(prefix):
    """The processes of the Wine prefix PREFIX that have not ended, {pid: name}."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            environ = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
            name = open(f"/proc/{pid}/comm").read().strip()
        except OSError:
            continue
        if b"WINEPREFIX=" + prefix.encode() in environ and state != "Z":
            found[int(pid)] = name
    return found


def servers(prefix):
    return sorted(pid for pid, name in prefix_processes(prefix).items()
                  if name.startswith("wineserver"))


def session(*args):
    return subprocess.run(["bash", SESSION, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    return ok


def stale_server_ended(prefix):
    first = session("start", prefix)
    before = servers(prefix)
    if not check(first.returncode == 0 and len(before) == 1,
                 f"a first start runs one server (status {first.returncode}, servers {before}) "
                 f"{first.stderr.strip()}"):
        return False
    # As a test ended by CTest's time-out leaves it: no stop.
    second = session("start", prefix)
    after = servers(prefix)
    said = "ended a Wine server of " + prefix + " left running by an earlier run" in second.stderr
    ok = check(second.returncode == 0 and said and len(after) == 1 and after != before,
               f"the next start ends the server left running and says so (status "
               f"{second.returncode}; said so: {said}; servers before {before}, after {after}) "
               f"{second.stderr.strip()}")
    session("stop", prefix)
    return ok


def linger_bounded(prefix):
    started = session("start", prefix, str(LINGER_SECONDS))
    running = prefix_processes(prefix)
    if not check(started.returncode == 0 and servers(prefix),
                 f"a start for {LINGER_SECONDS} s runs a server and helpers (status "
                 f"{started.returncode}: {sorted(running.values())}) {started.stderr.strip()}"):
        return False
    end = time.monotonic() + LINGER_SECONDS + END_WAIT_SECONDS
    while prefix_processes(prefix) and time.monotonic() < end:
        time.sleep(0.5)
    left = prefix_processes(prefix)
    return check(not left, f"with no program, the server and helpers end by themselves within "
                 f"{END_WAIT_SECONDS} s after the {LINGER_SECONDS} s (left: {left})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="wine-session-", dir=args.work)
    prefix = os.path.join(folder, "wine")
    try:
        results = [stale_server_ended(prefix), linger_bounded(prefix)]
    finally:
        session("stop", prefix)
        # A prefix is most of a gigabyte.
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
