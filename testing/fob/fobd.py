#!/usr/bin/python3
"""Simulated-fob daemon of the card bench.

Puts simulated cards on the vpcd readers of pcscd (one TCP connection per inserted card) and
takes requests on a Unix socket: one JSON object per line in, one JSON object per line out.
See testing/bench/README.md for the requests and the fault switches.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import scp03
from card import Card, CardError

VPCD_HOST = "127.0.0.1"
VPCD_BASE_PORT = 35963
MAX_READERS = 8
RECONNECT_PAUSE_S = 0.1
CONNECT_WAIT_S = 3.0
RESTART_WAIT_S = 5.0

# vpcd control codes (one-byte payloads).
VPCD_POWER_OFF = 0
VPCD_POWER_ON = 1
VPCD_RESET = 2
VPCD_GET_ATR = 4

TCP_QUICKACK = getattr(socket, "TCP_QUICKACK", 12)


def log(text):
    print(f"{time.strftime('%H:%M:%S')} fobd: {text}", flush=True)


def reader_name(index):
    return f"Virtual PCD 00 {index:02d}"


class Link(threading.Thread):
    """One inserted card: the card's connection to its reader's vpcd port."""

    def __init__(self, index, card, port):
        super().__init__(name=f"card-{index}", daemon=True)
        self.index = index
        self.card = card
        self.port = port
        self.removed = threading.Event()
        self.connected = threading.Event()
        self.pulled = False
        self._sock = None
        self._sock_lock = threading.Lock()

    def run(self):
        while not self.removed.is_set():
            try:
                sock = socket.create_connection((VPCD_HOST, self.port), timeout=1.0)
            except OSError:
                time.sleep(RECONNECT_PAUSE_S)
                continue
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._sock_lock:
                if self.removed.is_set():
                    sock.close()
                    break
                self._sock = sock
            self.card.reset()
            self.connected.set()
            try:
                self._serve(sock)
            except OSError:
                pass
            finally:
                self.connected.clear()
                with self._sock_lock:
                    self._sock = None
                sock.close()
                self.card.reset()
            if not self.removed.is_set():
                log(f"reader {self.index}: vpcd connection lost, reconnecting")
                time.sleep(RECONNECT_PAUSE_S)

    @staticmethod
    def _recv_exact(sock, n):
        data = b""
        while len(data) < n:
            # Without QUICKACK every exchange stalls on a delayed ACK (vpcd sends in two parts).
            sock.setsockopt(socket.IPPROTO_TCP, TCP_QUICKACK, 1)
            chunk = sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _serve(self, sock):
        while not self.removed.is_set():
            header = self._recv_exact(sock, 2)
            if header is None:
                return
            length = int.from_bytes(header, "big")
            payload = self._recv_exact(sock, length) if length else b""
            if payload is None:
                return
            if length == 1:
                code = payload[0]
                if code == VPCD_GET_ATR:
                    sock.sendall(len(self.card.atr).to_bytes(2, "big") + self.card.atr)
                elif code in (VPCD_POWER_OFF, VPCD_POWER_ON, VPCD_RESET):
                    self.card.reset()
                continue
            answer, delay = self.card.process(payload)
            if answer is None:
                log(f"reader {self.index}: card pulled at command {self.card.count}")
                self.pulled = True
                self.removed.set()
                return
            if delay:
                time.sleep(delay)
            sock.sendall(len(answer).to_bytes(2, "big") + answer)

    def remove(self):
        self.removed.set()
        with self._sock_lock:
            if self._sock is not None:
                try:
                    self._sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.join(timeout=2.0)

    @property
    def present(self):
        return not self.removed.is_set()


class Daemon:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.links = {}
        self.last_cards = {}
        self.empty_socket = None
        with open(args.fobs, encoding="utf-8") as f:
            self.fobs = {entry["name"]: entry for entry in json.load(f)["fobs"]}

    # ---- requests ---------------------------------------------------------------------------

    def handle(self, request):
        if not isinstance(request, dict):
            raise CardError("request must be a JSON object")
        name = request.get("cmd")
        handler = getattr(self, f"cmd_{name}", None) if isinstance(name, str) else None
        if handler is None:
            raise CardError(f"unknown request: {name!r}")
        return handler(request)

    def _index(self, request):
        index = request.get("reader")
        if not isinstance(index, int) or isinstance(index, bool) or not 0 <= index < MAX_READERS:
            raise CardError(f"reader must be an integer from 0 to {MAX_READERS - 1}")
        return index

    def _card(self, request):
        """The card on the reader, or the last card that was on it (its log outlives removal)."""
        index = self._index(request)
        with self.lock:
            card = self.last_cards.get(index)
        if card is None:
            raise CardError(f"no card has been inserted on reader {index}")
        return index, card

    def cmd_ping(self, request):
        with self.lock:
            present = [i for i, link in self.links.items() if link.present]
        return {"present": present}

    def cmd_insert(self, request):
        index = self._index(request)
        description = request.get("card", {})
        if not isinstance(description, dict):
            raise CardError("card must be an object")
        fob_entry = None
        if "fob" in description:
            fob_entry = self.fobs.get(description["fob"])
            if fob_entry is None:
                raise CardError(f"unknown test fob: {description['fob']!r}")
        card = Card(description, fob_entry)
        self._remove(index)
        link = Link(index, card, VPCD_BASE_PORT + index)
        with self.lock:
            self.links[index] = link
            self.last_cards[index] = card
        link.start()
        if not link.connected.wait(CONNECT_WAIT_S):
            self._remove(index)
            raise CardError(f"reader {index}: vpcd port {VPCD_BASE_PORT + index} not reachable "
                            "(is pcscd running?)")
        log(f"reader {index}: card {card.name or card.uid.hex()} inserted")
        return {"reader_name": reader_name(index)}

    def _remove(self, index):
        with self.lock:
            link = self.links.pop(index, None)
        if link is not None:
            link.remove()
            log(f"reader {index}: card removed")
        return link

    def cmd_remove(self, request):
        link = self._remove(self._index(request))
        return {"was_present": link is not None and not link.pulled}

    def cmd_set_faults(self, request):
        _, card = self._card(request)
        card.set_faults(request.get("faults", {}))
        return {}

    def cmd_log(self, request):
        _, card = self._card(request)
        return {"entries": card.log_entries()}

    def cmd_clear_log(self, request):
        _, card = self._card(request)
        card.clear_log()
        return {}

    def cmd_state(self, request):
        index, card = self._card(request)
        state = card.state()
        with self.lock:
            link = self.links.get(index)
        state["present"] = link is not None and link.present
        state["connected"] = link is not None and link.connected.is_set()
        return state

    def _bench(self, action):
        result = subprocess.run(["bash", self.args.bench, action, self.args.work],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=30)
        if result.returncode != 0:
            raise CardError(f"bench {action} failed: {result.stderr.strip() or result.returncode}")
        return result.stdout.strip()

    def cmd_stop_pcscd(self, request):
        self._bench("stop_pcscd")
        return {}

    def cmd_start_pcscd(self, request):
        self._bench("start_pcscd")
        deadline = time.monotonic() + RESTART_WAIT_S
        with self.lock:
            links = [link for link in self.links.values() if link.present]
        for link in links:
            if not link.connected.wait(max(0.0, deadline - time.monotonic())):
                raise CardError(f"reader {link.index}: card did not reconnect after the restart")
        return {}

    def cmd_empty_service(self, request):
        with self.lock:
            if self.empty_socket is None:
                self.empty_socket = self._bench("start_empty")
            return {"socket": self.empty_socket}

    # ---- control socket ---------------------------------------------------------------------

    def serve_client(self, conn):
        with conn, conn.makefile("rwb") as stream:
            for line in stream:
                if not line.strip():
                    continue
                try:
                    reply = {"ok": True, **self.handle(json.loads(line))}
                except (CardError, ValueError, subprocess.SubprocessError) as err:
                    reply = {"ok": False, "error": str(err)}
                except Exception as err:  # the daemon must outlive a faulty request
                    log(f"request failed: {err!r}")
                    reply = {"ok": False, "error": f"internal error: {err!r}"}
                stream.write(json.dumps(reply).encode() + b"\n")
                stream.flush()

    def serve(self):
        path = self.args.socket
        if os.path.exists(path):
            os.unlink(path)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(16)
        server.settimeout(0.2)  # lets SIGTERM end the loop at once
        inode = os.stat(path).st_ino
        log(f"listening on {path}")
        try:
            while True:
                try:
                    conn, _ = server.accept()
                except socket.timeout:
                    if not os.path.exists(path) or os.stat(path).st_ino != inode:
                        log("control socket removed or taken over; stopping")
                        path = None
                        return
                    continue
                conn.settimeout(None)
                threading.Thread(target=self.serve_client, args=(conn,), daemon=True).start()
        finally:
            server.close()
            for index in list(self.links):
                self._remove(index)
            if path and os.path.exists(path):
                os.unlink(path)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    testing = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", required=True, help="test work directory (pid files, logs)")
    parser.add_argument("--socket", help="control socket (default $PN_FOB_SOCKET or WORK/fob.sock)")
    parser.add_argument("--fobs", default=os.path.join(testing, "data", "fobs.json"))
    parser.add_argument("--bench", default=os.path.join(testing, "bench", "bench.sh"))
    args = parser.parse_args()
    if not args.socket:
        args.socket = os.environ.get("PN_FOB_SOCKET") or os.path.join(args.work, "fob.sock")

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    scp03.aes_cmac(bytes(16), b"")  # loads the crypto backend now, not on the first command
    try:
        Daemon(args).serve()
    except SystemExit:
        pass
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
