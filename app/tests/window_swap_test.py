#!/usr/bin/python3
"""Fobs swapped on the reader as on the line, with the station's window under Xvfb.

Each fob is placed, provisioned, and lifted, and the next one placed about 0.5 s later (10
times); then the fob on the reader is replaced by the next at once (3 times: placed as soon as
the PC/SC service has seen the reader empty, within one pause of the reader monitor). The frame in which a fob's outcome first shows must
hold its whole step list, from "Read Key Fob ID" to its closing "SUCCESS", the same list for
every fob, and the outcome must be that fob's own (its UID). Needs the card bench and the test
key service (CTest fixtures card_bench and keyservice).

  window_swap_test.py --probe BIN --work DIR --keyservice DIR --source DIR
"""
import argparse
import ctypes
import json
import os
import threading
import time

from window_test import Station, connect, fob, start_station, stop_station
from xtest import check, failures

FIRST_HEADING = "Read Key Fob ID"
OUTCOMES = ("Provisioning OK -- ", "Provisioning FAILED at ")
READER = "Virtual PCD 00 00"
GAP_S = 0.5
SWAPS_WITH_GAP = 10
SWAPS_AT_ONCE = 3
WAIT_S = 30


class Pcsc:
    """Just enough of the PC/SC client library to see what the service sees on a reader."""

    STATE_EMPTY = 0x10

    class ReaderState(ctypes.Structure):
        _fields_ = [("reader", ctypes.c_char_p), ("user_data", ctypes.c_void_p),
                    ("current_state", ctypes.c_ulong), ("event_state", ctypes.c_ulong),
                    ("atr_length", ctypes.c_ulong), ("atr", ctypes.c_ubyte * 33)]

    def __init__(self):
        self.lib = ctypes.CDLL("libpcsclite.so.1")
        self.lib.SCardEstablishContext.restype = ctypes.c_long
        self.lib.SCardGetStatusChange.restype = ctypes.c_long
        self.context = ctypes.c_long()
        rv = self.lib.SCardEstablishContext(ctypes.c_ulong(2), None, None,  # SCARD_SCOPE_SYSTEM
                                            ctypes.byref(self.context))
        if rv != 0:
            raise RuntimeError(f"SCardEstablishContext: 0x{rv & 0xFFFFFFFF:08X}")

    def wait_empty(self, reader, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            state = Pcsc.ReaderState(reader.encode(), None, 0, 0, 0)
            rv = self.lib.SCardGetStatusChange(self.context, ctypes.c_ulong(0),
                                               ctypes.byref(state), ctypes.c_ulong(1))
            if rv == 0 and state.event_state & Pcsc.STATE_EMPTY:
                return True
            time.sleep(0.005)
        return False


class FrameStation(Station):
    """The probe's "frame" lines too: the central panel's labels of each frame that changed."""

    def __init__(self, binary, cwd, env):
        self.frames = []
        self.frames_changed = threading.Condition()
        super().__init__(binary, cwd, env)

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("frame"):
                labels = line[len("frame\t"):].split("\x1f") if "\t" in line else []
                with self.frames_changed:
                    self.frames.append(labels)
                    self.frames_changed.notify_all()
                continue
            parts = line.split("\t")
            if len(parts) == 4 and parts[0] == "widget":
                with self.lock:
                    self.widgets[(parts[1], parts[2])] = [int(v) for v in parts[3].split()]

    def frame_count(self):
        with self.frames_changed:
            return len(self.frames)

    def next_frame(self, index, accept, seconds):
        """The first frame from `index` on for which accept(labels) holds, with its index."""
        deadline = time.monotonic() + seconds
        with self.frames_changed:
            while True:
                while index < len(self.frames):
                    if accept(self.frames[index]):
                        return index, self.frames[index]
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, None
                self.frames_changed.wait(left)


def outcome_at(labels):
    return next((i for i, text in enumerate(labels) if text.startswith(OUTCOMES)), None)


def outcome_part(labels):
    """The outcome line and the fob data below it."""
    return labels[outcome_at(labels):]


def shown_uid(labels):
    return next((labels[i + 1] for i, text in enumerate(labels[:-1]) if text == "UID:"), None)


def step_list(labels):
    """The step list of a frame with an outcome: from the first heading to the outcome line."""
    end = outcome_at(labels)
    start = labels.index(FIRST_HEADING) if FIRST_HEADING in labels[:end] else end
    return labels[start:end]


def main():
    ap = argparse.ArgumentParser()
    for name in ("probe", "work", "keyservice", "source"):
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()
    for name in ("probe", "work", "keyservice", "source"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    fobs = {f["name"]: f for f in json.load(open(os.path.join(args.source, "testing", "data",
                                                           "fobs.json")))["fobs"]}
    # Two fobs in turn, so that every swap brings another fob; the outcome shows the chip id.
    # fob-a is given the S-DEK of profile C7E3 (fob-p's), with which the station checks and the
    # card unwraps the private key of its container.
    names = ["fob-p", "fob-a"]
    cards = {"fob-p": {"fob": "fob-p"},
             "fob-a": {"fob": "fob-a", "static_keys": {"dek": fobs["fob-p"]["static_keys"]["dek"]}}}
    identity = {n: fobs[n].get("chip_id", (fobs[n]["uid"] + "00" * 10)[:20]) for n in names}

    pcsc = Pcsc()
    ks, passphrase, x, _, station = start_station(args, FrameStation)
    try:
        if not connect(x, station, ks, passphrase):
            return

        reference = None
        earlier = None
        runs = [GAP_S] * (SWAPS_WITH_GAP + 1) + [0.0] * SWAPS_AT_ONCE
        for n, gap in enumerate(runs):
            name = names[n % 2]
            how = "placed" if n == 0 else "after a gap" if gap else "swapped in at once"
            what = f"fob {n + 1} ({name}, {how})"
            mark = station.frame_count()
            if n > 0:
                fob(args.work, {"cmd": "remove", "reader": 0})
                if gap:
                    time.sleep(gap)
                elif not check(pcsc.wait_empty(READER, 2), f"{what}: the service sees it lifted"):
                    break
            fob(args.work, {"cmd": "insert", "reader": 0, "card": cards[name]})
            # The first outcome that is not the earlier fob's: provisioning takes less than a
            # frame here, so the earlier outcome can give way to this one in a single frame.
            at, labels = station.next_frame(
                mark, lambda l: outcome_at(l) is not None and outcome_part(l) != earlier, WAIT_S)
            if not check(at is not None, f"{what}: an outcome shows within {WAIT_S} s"):
                print(f"  {station.frame_count()} frames, the last: {station.frames[-1:]}")
                print(station.log()[-3000:])
                break
            earlier = outcome_part(labels)
            steps = step_list(labels)
            uid = shown_uid(labels)
            check(uid == identity[name],
                  f"{what}: the outcome is its own (UID {uid!r}, expected {identity[name]!r})")
            whole = (len(steps) > 2 and steps[0] == FIRST_HEADING and steps[-1] == "SUCCESS"
                     and labels[outcome_at(labels)].startswith(OUTCOMES[0]))
            if reference is None and whole:
                reference = steps
            if not check(whole and steps == reference,
                         f"{what}: its step list is whole when its outcome shows"):
                print(f"  shown: {steps}\n  whole list: {reference}")
    finally:
        stop_station(station, x, args.work)

    if failures:
        raise SystemExit(f"{len(failures)} check(s) failed")
    print(f"{len(runs)} fobs: every step list whole, every outcome its own fob's")


if __name__ == "__main__":
    main()
