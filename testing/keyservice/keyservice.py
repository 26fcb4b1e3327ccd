#!/usr/bin/python3
"""Test key service: the identity provider's token endpoint and the key service's REST interface
over mutual TLS on 127.0.0.1, plus a plain-HTTP control endpoint for tests.

It checks every request the station sends and answers mistakes as a real service would, so a
station fault shows up as a refused request instead of being echoed back. Everything it makes
lives in its work directory (see README.md). Written on its own: it shares no code with the
station.
"""

import argparse
import base64
import fcntl
import json
import os
import re
import secrets
import select
import socket
import ssl
import struct
import sys
import termios
import threading
import time
import traceback
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))

REALM = "pellanor-test"
CLIENT_ID = "pellanor-station"
STATION_ID = "TPS-01"
CONTAINER_TYPE_ID = "0x0900"
KEY_BUNDLE_TYPE = "dev"
ACCESS_LIFETIME_S = 300
REFRESH_LIFETIME_S = 1800
MAX_BODY = 64 * 1024
STALL_LIMIT_S = 30
TOKEN_HEADER = "x-corvane-token"
FORM_TYPE = "application/x-www-form-urlencoded"


class Reject(Exception):
    """A request the service refuses: HTTP status and JSON error body."""

    def __init__(self, status, error, description=""):
        super().__init__(f"{status} {error}: {description}")
        self.status = status
        self.body = {"error": error}
        if description:
            self.body["error_description"] = description


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def parse_form(handler, body):
    """Form-encoded body -> dict; a repeated or malformed field is a bad request."""
    if not body:
        return {}
    ctype = (handler.headers.get("Content-Type") or "").split(";")[0].strip().lower()
    if ctype != FORM_TYPE:
        raise Reject(400, "invalid_request", f"expected Content-Type {FORM_TYPE}, got '{ctype}'")
    try:
        text = body.decode("utf-8")
        pairs = parse_qsl(text, keep_blank_values=True, strict_parsing=True, errors="strict")
    except (UnicodeDecodeError, ValueError) as e:
        raise Reject(400, "invalid_request", f"malformed form body: {e}")
    form = {}
    for name, value in pairs:
        if name in form:
            raise Reject(400, "invalid_request", f"form field '{name}' given twice")
        form[name] = value
    return form


def require_fields(form, required, optional=()):
    missing = [n for n in required if n not in form]
    if missing:
        raise Reject(400, "invalid_request", f"missing form field(s): {', '.join(missing)}")
    unknown = sorted(set(form) - set(required) - set(optional))
    if unknown:
        raise Reject(400, "invalid_request", f"unexpected form field(s): {', '.join(unknown)}")


class Service:
    """All state of the service, guarded by one lock."""

    def __init__(self, workdir, fobs_path, profiles_path):
        self.dir = workdir
        self.lock = threading.Lock()
        self.log_path = os.path.join(workdir, "keyservice.log")
        open(self.log_path, "w").close()
        self.fobs = json.load(open(fobs_path, encoding="utf-8"))["fobs"]
        self.users = self._load_or_make_users()
        self.constant = self._load_or_make_constant()
        self.profiles_path = profiles_path
        self.material = Material(workdir)
        self.reset()

    def _load_or_make_users(self):
        path = os.path.join(self.dir, "users.json")
        if not os.path.exists(path):
            # The station logs in with empty user credentials (its identity is the client
            # certificate and the client id); a named user is there for tests of refusals.
            users = [{"username": "", "password": ""},
                     {"username": "operator", "password": secrets.token_hex(12)}]
            write_atomic(path, json.dumps(users, indent=2) + "\n")
        return json.load(open(path, encoding="utf-8"))

    def _load_or_make_constant(self):
        path = os.path.join(self.dir, "constant.hex")
        if not os.path.exists(path):
            write_atomic(path, secrets.token_hex(16))
        text = open(path, encoding="ascii").read().strip()
        if not re.fullmatch(r"[0-9a-fA-F]{32}", text):
            raise SystemExit(f"{path}: expected 32 hex digits")
        return bytes.fromhex(text)

    def clear(self):
        """Faults, counts and the log start anew; tokens, seeds and containers stay, so a
        connected station carries on."""
        with self.lock:
            self.faults = {}
            self.issued = {}
            self.reported = {}
            self.log = []

    def reset(self):
        with self.lock:
            self.faults = {}
            self.access = {}   # token -> {"expires": monotonic, "user": name}
            self.refresh = {}  # token -> {"expires": monotonic, "user": name}
            self.seeds = {}    # uuid -> {"seed": text, "container_key": hex}
            self.containers = {}
            self.last_session_keys = None
            self.issued = {}    # fob name -> containers delivered
            self.reported = {}  # fob name -> usage reports accepted
            self.log = []

    # ---- fobs and containers --------------------------------------------------------------
    def find_fob(self, identity):
        """The fob whose chip id is the identity text: its `chip_id` when fobs.json gives one,
        else its UID padded with zero bytes to 10 bytes; the bare UID (the station's fallback
        when the chip id is unreadable) matches too."""
        for fob in self.fobs:
            if identity in (fob_chip_id(fob), fob.get("uid", "").lower()):
                return fob
        return None

    def wrapping_dek(self, fob):
        """The S-DEK that wraps the fob private key: the C7E3 device profile's, read anew each
        time; the fob's own static DEK when no such profile exists (reported in the state)."""
        candidates = []
        try:
            import tomllib
            with open(self.profiles_path, "rb") as f:
                candidates = tomllib.load(f).get("profiles", [])
        except (OSError, ValueError):
            pass
        for p in candidates:
            if str(p.get("qzt_id", "")).lower() == "c7e3" and re.fullmatch(r"[0-9a-fA-F]{32}",
                                                                         str(p.get("s_dek", ""))):
                return bytes.fromhex(p["s_dek"]), f"C7E3 profile of {self.profiles_path}"
        for f in self.fobs:
            if f.get("qzt_id", "").lower() == "c7e3":
                return bytes.fromhex(f["static_keys"]["dek"]), f"C7E3 fob '{f['name']}' of fobs.json"
        return bytes.fromhex(fob["static_keys"]["dek"]), "fob's own static DEK (no C7E3 profile)"

    def make_container(self, seed, extra, fob, key_set, serial, seed_uuid, fault):
        scp = extra["scp03"]
        host, card = bytes.fromhex(scp["host_challenge"]), bytes.fromhex(scp["card_challenge"])
        if fault.get("wrong_session_keys"):
            host = bytes([host[0] ^ 0x01]) + host[1:]
        keys = session_keys(fob[key_set], host, card)
        host_cryptogram = scp03_kdf(keys["s_mac"], 0x01, 64, host, card)
        dek, dek_source = self.wrapping_dek(fob)
        uid = bytes.fromhex(extra["fob"]["uid"])
        desn, spid = fob_desn(fob), fob_spid(fob)
        made = self.material.container(
            key=bytes.fromhex(seed["container_key"]), uid=uid, desn=desn, spid=spid, keys=keys,
            host_cryptogram=host_cryptogram, dek=dek, fault=fault)
        name = fob.get("name")
        record = {
            "uuid": made["uuid"], "cid": made["cid"], "seed_uuid": seed_uuid,
            "product_serial": serial, "fob": name, "uid": extra["fob"]["uid"],
            "transaction_id": extra["transaction_id"],
            "sequence_counter": scp["sequence_counter"], "static_keys": key_set,
            "desn": desn.decode("utf-8", "replace"), "spid": spid.decode("utf-8", "replace"),
            "session_keys": {k: v.hex() for k, v in keys.items()},
            "host_cryptogram": host_cryptogram.hex(), "fob_priv_key_wrapped_with": dek_source,
            "fob_public_key": made["fob_public_key"], "length": len(made["body"]),
            "reported": False,
        }
        with self.lock:
            self.containers[made["uuid"]] = record
            self.last_session_keys = dict(record["session_keys"])
        return made

    def delivered(self, container_uuid):
        """Counts a container whose answer went out to the station."""
        with self.lock:
            record = self.containers.get(container_uuid)
            if record is not None:
                self.issued[record["fob"]] = self.issued.get(record["fob"], 0) + 1

    # ---- faults ---------------------------------------------------------------------------
    def take_fault(self, endpoint, fob=None):
        """The fault switches that act on this request of the endpoint. `fob` limits a fault to
        one fob's requests, `after` lets that many matching requests through first, `times`
        ends the fault after that many faulty answers (without it the fault stays)."""
        with self.lock:
            f = self.faults.get(endpoint)
            if not f:
                return {}
            if "fob" in f and f["fob"] != fob:
                return {}
            if f.get("after", 0) > 0:
                f["after"] -= 1
                return {}
            if "times" in f:
                f["times"] -= 1
                if f["times"] <= 0:
                    del self.faults[endpoint]
            return {k: v for k, v in f.items() if k not in FAULT_SCOPE}

    # ---- log ------------------------------------------------------------------------------
    def record(self, entry):
        entry["time"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        with self.lock:
            self.log.append(entry)
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, sort_keys=True) + "\n")

    # ---- tokens ---------------------------------------------------------------------------
    def issue_tokens(self, user, lifetime):
        access = secrets.token_urlsafe(32)
        refresh = secrets.token_urlsafe(32)
        now = time.monotonic()
        with self.lock:
            # An advertised lifetime of 0 still works for a second: a station that renews before
            # every request must be able to use the token it just got.
            self.access[access] = {"expires": now + max(lifetime, 1), "user": user}
            self.refresh[refresh] = {"expires": now + REFRESH_LIFETIME_S, "user": user}
        return {
            "access_token": access,
            "expires_in": lifetime,
            "refresh_expires_in": REFRESH_LIFETIME_S,
            "refresh_token": refresh,
            "token_type": "Bearer",
            "not-before-policy": 0,
            "session_state": str(uuid.uuid4()),
            "scope": "profile",
        }

    def check_access(self, handler):
        """The request's access token; 401 when it is missing, unknown or expired."""
        values = handler.headers.get_all(TOKEN_HEADER) or []
        if not values:
            raise Reject(401, "unauthorized", f"missing {TOKEN_HEADER} header")
        if len(values) > 1:
            raise Reject(400, "invalid_request", f"{TOKEN_HEADER} header given twice")
        with self.lock:
            info = self.access.get(values[0])
            if info is None:
                raise Reject(401, "unauthorized", "unknown access token")
            if time.monotonic() >= info["expires"]:
                raise Reject(401, "unauthorized", "access token expired")
        return "valid"

    def revoke_tokens(self):
        with self.lock:
            self.access.clear()
            self.refresh.clear()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "pn-test-keyservice/1"
    timeout = 60

    def log_message(self, fmt, *args):  # the service keeps its own log
        pass

    @property
    def svc(self):
        return self.server.service

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            raise Reject(411, "invalid_request", "chunked bodies are not accepted")
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.isdigit() or int(length) > MAX_BODY:
            raise Reject(413 if length.isdigit() else 400, "invalid_request", "bad Content-Length")
        return self.rfile.read(int(length))

    def dispatch(self):
        url = urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": {
                "content-type": self.headers.get("Content-Type"),
                "content-length": self.headers.get("Content-Length"),
                TOKEN_HEADER: "<present>" if self.headers.get(TOKEN_HEADER) is not None else None,
                "authorization": "<present>" if self.headers.get("Authorization") else None,
            },
        }
        status, headers, body, fault = 500, {}, b"", {}
        try:
            try:
                raw = self.read_body()
            except Reject:
                self.close_connection = True  # the unread body would be taken for the next request
                raise
            status, headers, body, fault = self.route(url, raw, entry)
            entry["verdict"] = "ok"
        except Reject as r:
            status, headers, body = r.status, {}, json.dumps(r.body).encode()
            headers["Content-Type"] = "application/json"
            entry["verdict"] = r.body.get("error_description") or r.body["error"]
        except Exception as e:  # a fault of the service itself shows as a 500, logged
            traceback.print_exc()
            status, headers, body = 500, {"Content-Type": "application/json"}, \
                json.dumps({"error": "server_error", "error_description": str(e)}).encode()
            entry["verdict"] = f"service fault: {e}"
        entry["status"] = status
        if fault:
            entry["fault"] = fault
        self.svc.record(entry)
        if self.answer(status, headers, body, fault) and entry.get("container_uuid"):
            self.svc.delivered(entry["container_uuid"])

    def answer(self, status, headers, body, fault):
        delay = fault.get("delay_ms")
        if delay:
            time.sleep(delay / 1000.0)
        if fault.get("disconnect"):
            self.close_connection = True  # the connection closes with no answer at all
            return False
        try:
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            filler = fault.get("body_bytes")
            if filler is not None:
                self.send_header("Content-Length", str(filler))
                self.end_headers()
                self.write_filler(filler)
                return True
            lost = fault.get("chunks_lost_after_bytes")
            if lost is not None:
                return self.write_chunked(body, lost)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            cut = fault.get("reset_after_bytes", fault.get("stall_after_bytes"))
            if cut is not None and cut < len(body):
                self.wfile.write(body[:cut])
                self.wfile.flush()
                self.break_off(reset="reset_after_bytes" in fault)
                return False
            self.wfile.write(body)
            self.wfile.flush()
            return True
        except OSError:
            self.close_connection = True  # the client gave up (time-out); nothing to answer
            return False

    def write_chunked(self, body, lost):
        """Sends the body chunked: its first `lost` bytes as one chunk, then the rest bare, with no
        chunk framing (as from a proxy that lost it), and closes the connection. A body no longer
        than that goes out as one chunk and the last chunk. True when the answer went out whole."""
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        head = body[:lost]
        if head:
            self.wfile.write(b"%x\r\n" % len(head) + head + b"\r\n")
        if lost >= len(body):
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return True
        self.wfile.write(body[lost:])
        self.wfile.flush()
        self.close_connection = True
        return False

    def break_off(self, reset):
        """Ends an answer whose headers and part of whose body went out: with a TCP reset once
        the client has everything sent so far, or by stalling until the client closes the
        connection (at most STALL_LIMIT_S)."""
        self.close_connection = True
        sock = self.connection
        if not reset:
            select.select([sock], [], [], STALL_LIMIT_S)
            return
        # Unsent bytes would be dropped by the reset: wait until the client has acknowledged them.
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            queued = fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, struct.pack("i", 0))
            if struct.unpack("i", queued)[0] == 0:
                break
            time.sleep(0.005)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(sock.detach())  # no TLS close_notify, no FIN: the reset alone

    def write_filler(self, count):
        """`count` bytes of an error page, written as the client reads them; a client that stops
        reading ends it (OSError)."""
        line = b"<p>the service is busy; this page goes on and on</p>\n"
        chunk = line * (65536 // len(line))
        while count > 0:
            piece = chunk[:count]
            self.wfile.write(piece)
            count -= len(piece)
        self.wfile.flush()

    def route(self, url, raw, entry):
        path = url.path
        token_path = f"/auth/realms/{REALM}/protocol/openid-connect/token"
        if path == token_path:
            return self.only("POST", lambda: self.token(raw, entry))
        if path.startswith("/auth/"):
            raise Reject(404, "not_found", "no such realm or endpoint")
        if path == "/vopa/seeds":
            return self.only("POST", lambda: self.seeds(raw, entry))
        if path == "/vopa/cryptoContainers":
            return self.only("POST", lambda: self.containers(raw, entry))
        m = re.fullmatch(r"/vopa/cryptoContainers/([^/]+)", path)
        if m:
            return self.only("PUT", lambda: self.usage(m.group(1), raw, entry))
        raise Reject(404, "not_found", f"no resource at {path}")

    def only(self, method, fn):
        if self.command != method:
            raise Reject(405, "method_not_allowed", f"{self.command} not allowed here")
        return fn()

    @staticmethod
    def logged_form(form):
        shown = dict(form)
        for secret in ("password", "refresh_token"):
            if shown.get(secret):
                shown[secret] = f"<redacted, {len(shown[secret])} chars>"
        return shown

    # ---- injected faults shared by all endpoints ------------------------------------------
    @staticmethod
    def apply_status_fault(fault):
        if "status" in fault:
            code = int(fault["status"])
            error = {401: "unauthorized", 403: "forbidden", 404: "not_found"}.get(code, "server_error")
            body = {"error": error, "error_description": "injected fault"}
            return code, {"Content-Type": "application/json"}, json.dumps(body).encode()
        return None

    @staticmethod
    def json_answer(obj, fault, status=200):
        body = json.dumps(obj).encode()
        if fault.get("malformed_json"):
            body = body[: max(1, len(body) // 2)]  # cut mid-value: not one JSON value
        return status, {"Content-Type": "application/json"}, body

    # ---- token endpoint -------------------------------------------------------------------
    def token(self, raw, entry):
        if self.headers.get(TOKEN_HEADER) is not None:
            raise Reject(400, "invalid_request", f"{TOKEN_HEADER} header sent to the token endpoint")
        form = parse_form(self, raw)
        entry["form"] = self.logged_form(form)
        grant = form.get("grant_type")
        if grant is None:
            raise Reject(400, "invalid_request", "missing form field(s): grant_type")
        if grant == "password":
            require_fields(form, ("grant_type", "client_id", "username", "password"))
        elif grant == "refresh_token":
            require_fields(form, ("grant_type", "client_id", "refresh_token"))
        else:
            raise Reject(400, "unsupported_grant_type", f"grant_type '{grant}' not supported")
        if form["client_id"] != CLIENT_ID:
            raise Reject(401, "invalid_client", f"unknown client_id '{form['client_id']}'")
        fault = self.svc.take_fault("token")
        injected = self.apply_status_fault(fault)
        if injected:
            return (*injected, fault)
        if grant == "password":
            user = {"username": form["username"], "password": form["password"]}
            if user not in self.svc.users:
                raise Reject(401, "invalid_grant", "Invalid user credentials")
            name = form["username"]
        else:
            with self.svc.lock:
                info = self.svc.refresh.pop(form["refresh_token"], None)
            if info is None:
                raise Reject(400, "invalid_grant", "Token is not active")
            if time.monotonic() >= info["expires"]:
                raise Reject(400, "invalid_grant", "Token is not active")
            name = info["user"]
        lifetime = int(fault.get("expires_in", ACCESS_LIFETIME_S))
        reply = self.svc.issue_tokens(name, lifetime)
        entry["grant"] = grant
        return (*self.json_answer(reply, fault), fault)

    # ---- seeds ----------------------------------------------------------------------------
    def seeds(self, raw, entry):
        entry["token"] = self.svc.check_access(self)
        form = parse_form(self, raw)
        entry["form"] = form
        require_fields(form, ())
        fault = self.svc.take_fault("seeds")
        injected = self.apply_status_fault(fault)
        if injected:
            return (*injected, fault)
        # Upper-case hex: the station must read both cases.
        seed = fault.get("seed_text", base64.b64encode(secrets.token_hex(16).upper().encode()).decode())
        seed_uuid = fault.get("seed_uuid", str(uuid.uuid4()))
        seed_hex = seed_hex_of(seed)
        key = container_key(self.svc.constant, bytes.fromhex(seed_hex)).hex() if seed_hex else None
        with self.svc.lock:
            self.svc.seeds[seed_uuid] = {"seed": seed, "container_key": key}
        return (*self.json_answer({"seed": seed, "seedUUID": seed_uuid}, fault), fault)

    # ---- containers ---------------------------------------------------------------------
    def containers(self, raw, entry):
        entry["token"] = self.svc.check_access(self)
        form = parse_form(self, raw)
        entry["form"] = form
        require_fields(form, ("typeID", "seedUUID", "extra"), ("productSerial",))
        if "extra" in form:
            entry["extra_text"] = form["extra"]
        extra = check_extra(form["extra"])
        entry["extra"] = extra
        if form["typeID"] != CONTAINER_TYPE_ID:
            raise Reject(400, "invalid_request", f"unknown typeID '{form['typeID']}'")
        with self.svc.lock:
            seed = self.svc.seeds.get(form["seedUUID"])
        if seed is None:
            raise Reject(400, "invalid_request", f"unknown seedUUID '{form['seedUUID']}'")
        if seed["container_key"] is None:
            raise Reject(400, "invalid_request", f"seed '{form['seedUUID']}' gives no container key")
        serial = form.get("productSerial")
        if serial is not None and not re.fullmatch(r"PN-[0-9a-f]*", serial):
            raise Reject(400, "invalid_request", f"productSerial '{serial}' is not PN- and lower-case hex")
        fob = self.svc.find_fob(extra["fob"]["uid"])
        if fob is None:
            raise Reject(404, "not_found", f"no fob with identity '{extra['fob']['uid']}'")
        entry["fob"] = fob.get("name")
        key_set = check_fob_match(extra, fob, serial)
        fault = self.svc.take_fault("containers", fob.get("name"))
        injected = self.apply_status_fault(fault)
        if injected:
            return (*injected, fault)
        if fault.get("malformed_json"):
            return 200, {"Content-Type": "application/json"}, b'{"cryptoContainer": {"uuid": "', fault
        if fault.get("disconnect"):
            return 200, {}, b"", fault  # no container is made for an answer that never goes out

        made = self.svc.make_container(seed, extra, fob, key_set, serial, form["seedUUID"], fault)
        headers = {"Content-Type": "application/octet-stream"}
        if fault.get("alternate_headers"):
            headers.update({"cryptoDataContainerUUID": made["uuid"], "cryptoContainerID": made["cid"]})
        else:
            headers.update({"ContainerUUID": made["uuid"], "cryptoDataContainerID": made["cid"]})
        for name in fault.get("missing_headers", []):
            for h in [h for h in headers if h.lower() == name.lower()]:
                del headers[h]
        entry["container_uuid"] = made["uuid"]
        return 200, headers, made["body"], fault

    # ---- usage reports --------------------------------------------------------------------
    def usage(self, container_uuid, raw, entry):
        entry["token"] = self.svc.check_access(self)
        form = parse_form(self, raw)
        entry["form"] = form
        require_fields(form, ("status", "productSerial"))
        if form["status"] != "success":
            raise Reject(400, "invalid_request", f"status '{form['status']}' is not success")
        with self.svc.lock:
            record = self.svc.containers.get(container_uuid)
            if record is None:
                raise Reject(404, "not_found", f"no container '{container_uuid}'")
            if record["product_serial"] is not None and form["productSerial"] != record["product_serial"]:
                raise Reject(400, "invalid_request",
                             f"productSerial '{form['productSerial']}' is not the container's "
                             f"'{record['product_serial']}'")
            if record["reported"]:
                raise Reject(409, "conflict", f"container '{container_uuid}' already reported")
        entry["fob"] = record["fob"]
        fault = self.svc.take_fault("usage", record["fob"])
        injected = self.apply_status_fault(fault)
        if injected:
            return (*injected, fault)
        with self.svc.lock:
            record["reported"] = True
            self.svc.reported[record["fob"]] = self.svc.reported.get(record["fob"], 0) + 1
        return 204, {}, b"", fault


EXTRA_SHAPE = {
    "fob": {"key_version", "qzt", "uid"},
    "keyBundleType": None,
    "scp03": {"card_challenge", "card_cryptogram", "host_challenge", "sequence_counter"},
    "station_id": None,
    "transaction_id": None,
}
SCP03_HEX_LEN = {"card_challenge": 16, "card_cryptogram": 16, "host_challenge": 16,
                 "sequence_counter": 6}


def check_extra(text):
    """The container request's extra object, checked member by member; 400 with every problem."""

    def no_duplicates(pairs):
        names = [n for n, _ in pairs]
        if len(names) != len(set(names)):
            raise Reject(400, "invalid_request", "extra: a member is given twice")
        return dict(pairs)

    try:
        obj = json.loads(text, object_pairs_hook=no_duplicates)
    except ValueError as e:
        raise Reject(400, "invalid_request", f"extra is not JSON: {e}")
    problems = []
    if not isinstance(obj, dict):
        raise Reject(400, "invalid_request", "extra is not a JSON object")
    if set(obj) != set(EXTRA_SHAPE):
        problems.append(f"extra members {sorted(obj)} are not {sorted(EXTRA_SHAPE)}")
    for name, inner in EXTRA_SHAPE.items():
        value = obj.get(name)
        if inner is None:
            if name in obj and not isinstance(value, str):
                problems.append(f"extra.{name} is not a string")
        elif name in obj:
            if not isinstance(value, dict) or set(value) != inner:
                problems.append(f"extra.{name} must be an object with {sorted(inner)}")
            elif not all(isinstance(v, str) for v in value.values()):
                problems.append(f"extra.{name}: every value must be a string")
    if problems:
        raise Reject(400, "invalid_request", "; ".join(problems))
    compact = [json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=a)
               for a in (False, True)]
    if text not in compact:
        problems.append("extra is not compact JSON with its keys in byte order")
    fob, scp = obj["fob"], obj["scp03"]
    if not re.fullmatch(r"0|[1-9][0-9]{0,2}", fob["key_version"]) or int(fob["key_version"]) > 255:
        problems.append(f"extra.fob.key_version '{fob['key_version']}' is not a decimal byte")
    if not re.fullmatch(r"[0-9A-F]{4}|<unknown>", fob["qzt"]):
        problems.append(f"extra.fob.qzt '{fob['qzt']}' is not four upper-case hex digits")
    if not re.fullmatch(r"(?:[0-9a-f]{2})+", fob["uid"]):
        problems.append(f"extra.fob.uid '{fob['uid']}' is not lower-case hex bytes")
    for name, length in SCP03_HEX_LEN.items():
        if not re.fullmatch(f"[0-9a-f]{{{length}}}", scp[name]):
            problems.append(f"extra.scp03.{name} '{scp[name]}' is not {length} lower-case hex digits")
    if obj["keyBundleType"] != KEY_BUNDLE_TYPE:
        problems.append(f"extra.keyBundleType '{obj['keyBundleType']}' is not '{KEY_BUNDLE_TYPE}'")
    if obj["station_id"] != STATION_ID:
        problems.append(f"extra.station_id '{obj['station_id']}' is not '{STATION_ID}'")
    m = re.fullmatch(r"(.*)-([0-9a-f]{0,8})-([0-9]+)", obj["transaction_id"])
    if not m or m.group(1) != obj["station_id"] or m.group(2) != fob["uid"][:8]:
        problems.append(f"extra.transaction_id '{obj['transaction_id']}' is not "
                        "station id, first 8 digits of the uid and Unix time")
    elif abs(int(m.group(3)) - time.time()) > 600:
        problems.append(f"extra.transaction_id time {m.group(3)} is not the current Unix time")
    if problems:
        raise Reject(400, "invalid_request", "; ".join(problems))
    return obj


def check_fob_match(extra, fob, serial):
    """The fob's identity in extra (and the product serial) against the service's record, and
    the card's cryptogram against the fob's static keys: a station that mixes up challenges,
    fobs or answer offsets is caught here."""
    problems = []
    if serial is not None:
        # The reader's UID of the fob, or the first 14 digits of the chip id when the reader
        # could not give the UID.
        allowed = {"PN-" + fob["uid"].lower(), "PN-" + extra["fob"]["uid"][:14]}
        if serial not in allowed:
            problems.append(f"productSerial '{serial}' is not the fob's ({' or '.join(sorted(allowed))})")
    if extra["fob"]["qzt"] != fob["qzt_id"].upper():
        problems.append(f"extra.fob.qzt '{extra['fob']['qzt']}' is not the fob's {fob['qzt_id'].upper()}")
    if int(extra["fob"]["key_version"]) != int(fob["key_version"], 16):
        problems.append(f"extra.fob.key_version {extra['fob']['key_version']} is not the fob's "
                        f"{int(fob['key_version'], 16)}")
    scp = extra["scp03"]
    host, card = bytes.fromhex(scp["host_challenge"]), bytes.fromhex(scp["card_challenge"])
    # The applet's keys answer INITIALIZE UPDATE; the issuer domain's (`isd_keys`, when fobs.json
    # gives them) when the applet could not be selected.
    cryptogram = bytes.fromhex(scp["card_cryptogram"])
    matching = [name for name in ("static_keys", "isd_keys") if name in fob and
                scp03_kdf(session_keys(fob[name], host, card)["s_mac"], 0x00, 64, host, card)
                == cryptogram]
    if not matching:
        problems.append("extra.scp03.card_cryptogram does not match the fob's keys and the challenges")
    if problems:
        raise Reject(400, "invalid_request", "; ".join(problems))
    return matching[0]


def fob_chip_id(fob):
    """The fob's chip id as hex: fobs.json's `chip_id`, else its UID padded to 10 bytes."""
    uid = fob.get("uid", "").lower()
    return fob.get("chip_id", (uid + "00" * 10)[:20]).lower()


def fob_desn(fob):
    """The DESN a container carries for the fob, the one the fob itself reports: fobs.json's
    `desn_hex` or `desn`, else `DESN` and the first 12 digits of its chip id in upper case."""
    if "desn_hex" in fob:
        return bytes.fromhex(fob["desn_hex"])
    return str(fob.get("desn", f"DESN{fob_chip_id(fob)[:12].upper()}")).encode()


def fob_spid(fob):
    """The SPID a container carries for the fob: fobs.json's `spid`, else one made from its name."""
    return str(fob.get("spid", f"SPID-TEST-{fob.get('name', 'fob').upper()}")).encode()


def scp03_kdf(key, constant, bits, host, card):
    """One block of the SCP03 counter-mode KDF with AES-CMAC."""
    from cryptography.hazmat.primitives import cmac
    from cryptography.hazmat.primitives.ciphers import algorithms

    data = bytes(11) + bytes([constant, 0]) + bits.to_bytes(2, "big") + b"\x01" + host + card
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()[: bits // 8]


def session_keys(static, host, card):
    """S-ENC, S-MAC and S-RMAC from a set of static keys (hex `enc`, `mac`) and the challenges."""
    enc = bytes.fromhex(static["enc"])
    mac = bytes.fromhex(static["mac"])
    return {
        "s_enc": scp03_kdf(enc, 0x04, 128, host, card),
        "s_mac": scp03_kdf(mac, 0x06, 128, host, card),
        "s_rmac": scp03_kdf(mac, 0x07, 128, host, card),
    }


def seed_hex_of(seed_text):
    """The 32 hex digits a seed text carries in padded Base64, or None when it carries none."""
    try:
        text = base64.b64decode(seed_text, validate=True).decode("ascii")
    except (ValueError, UnicodeDecodeError):
        return None
    if base64.b64encode(text.encode()).decode() != seed_text:
        return None  # not the one canonical encoding
    return text if re.fullmatch(r"[0-9A-Fa-f]{32}", text) else None


def container_key(constant, seed_bytes):
    """The 32-byte key that encrypts the containers of one seed."""
    from cryptography.hazmat.primitives import cmac, hashes
    from cryptography.hazmat.primitives.ciphers import algorithms

    digest = hashes.Hash(hashes.SHA256())
    digest.update(constant + seed_bytes)
    k = digest.finalize()[:16]
    out = b""
    for counter in (b"0000", b"0001"):
        c = cmac.CMAC(algorithms.AES(k))
        c.update(counter + bytes(27) + b"\x01\x00")
        out += c.finalize()
    return out


class Material:
    """The service's signing key and a small test device PKI for the fobs' certificates."""

    def __init__(self, workdir):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec

        with open(os.path.join(workdir, "signing-key.pem"), "rb") as f:
            self.signing_key = serialization.load_pem_private_key(f.read(), password=None)
        self.root_key = ec.generate_private_key(ec.SECP256R1())
        self.root = self._cert("DRA-NFC-ROOT test", self.root_key.public_key(), None, ca=True)
        self.ica_key = ec.generate_private_key(ec.SECP256R1())
        self.ica = self._cert("DRA-NFC-ICA test", self.ica_key.public_key(), (self.root, self.root_key),
                              ca=True)
        # Published so that tests can check the certificates a container carries.
        pem = serialization.Encoding.PEM
        write_atomic(os.path.join(workdir, "dra-root.pem"), self.root.public_bytes(pem).decode())
        write_atomic(os.path.join(workdir, "dra-ica.pem"), self.ica.public_bytes(pem).decode())

    def _cert(self, cn, public_key, issuer, ca):
        import datetime
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.x509.oid import NameOID

        name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Pellanor Test"),
                          x509.NameAttribute(NameOID.COMMON_NAME, cn)])
        issuer_cert, issuer_key = issuer if issuer else (None, self.root_key)
        now = datetime.datetime.now(datetime.timezone.utc)
        builder = (x509.CertificateBuilder()
                   .subject_name(name)
                   .issuer_name(issuer_cert.subject if issuer_cert else name)
                   .public_key(public_key)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=3650))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        return builder.sign(issuer_key, hashes.SHA256())

    def container(self, key, uid, desn, spid, keys, host_cryptogram, dek, fault):
        """One signed crypto container. The content faults change what is signed; the others
        corrupt the container after signing."""
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec, padding
        from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

        der = serialization.Encoding.DER
        fob_key = ec.generate_private_key(ec.SECP256R1())
        # The device certificate carries the fob key's public half (another key's when faulted).
        cert_key = ec.generate_private_key(ec.SECP256R1()) if fault.get("mismatched_cert") else fob_key
        fob_cert = self._cert(f"PN fob {uid.hex()}", cert_key.public_key(), (self.ica, self.ica_key),
                              ca=False)
        d = fob_key.private_numbers().private_value.to_bytes(32, "big")
        if fault.get("wrong_dek"):
            dek = bytes(b ^ 0x5A for b in dek)
        # Card-ready form: the 32-byte scalar, ISO/IEC 9797-1 method 2 padding to 48 bytes,
        # AES-128-CBC under the S-DEK with a zero IV.
        wrapper = Cipher(algorithms.AES(dek), modes.CBC(bytes(16))).encryptor()
        card_ready = wrapper.update(d + b"\x80" + bytes(15)) + wrapper.finalize()
        fields = [
            uid,                                        # UID
            desn,                                       # DESN
            spid,                                       # SPID
            b"\x01",                                    # Authenticated
            keys["s_enc"], keys["s_mac"], keys["s_rmac"],
            host_cryptogram,
            card_ready,                                 # Fob Priv Key, under the S-DEK
            fob_cert.public_bytes(der),                 # Fob Pub Cert
            secrets.token_bytes(16),                    # IRK
            self.ica.public_bytes(der),
            self.root.public_bytes(der),
        ]
        for label, length in fault.get("field_lengths", {}).items():
            i = FIELD_LABELS.index(label)
            fields[i] = (fields[i] + secrets.token_bytes(max(0, length - len(fields[i]))))[:length]
        if "omit_fields_from" in fault:
            fields = fields[: fault["omit_fields_from"]]
        tlv = b"".join(len(f).to_bytes(2, "big") + f for f in fields)
        plain = (b"PAY\x01" + (1).to_bytes(4, "big") + len(fields).to_bytes(4, "big")
                 + bytes(4) + len(tlv).to_bytes(4, "big") + tlv)
        plain += bytes(-len(plain) % 16)  # the trailer: CBC without padding needs whole blocks
        if fault.get("wrong_container_key"):
            key = bytes(b ^ 0xA5 for b in key)
        enc = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
        payload = enc.update(plain) + enc.finalize()

        container_uuid = str(uuid.uuid4())
        cid = f"CID-{secrets.token_hex(8).upper()}"
        le = lambda v, n: v.to_bytes(n, "little")
        alg = fault.get("checksum_alg", 0)
        digest = hashes.Hash([hashes.SHA256(), hashes.SHA512(), hashes.SHA384(), hashes.SHA512()][alg])
        digest.update(payload)
        # Three spare bytes after the fixed header (125, 157, 141 or 157 bytes), covered by the
        # signature.
        header_len = 25 + digest.algorithm.digest_size + 68 + 3
        header = (b"SEC\x01" + le(1, 4) + le(header_len, 4) + le(len(payload), 4) + le(256, 4)
                  + b"\x01" + le(int(CONTAINER_TYPE_ID, 16), 2) + b"\x00" + bytes([alg])
                  + digest.finalize() + le(len(fields), 4) + cid.encode().ljust(64, b"\x00"))
        header += bytes(header_len - len(header))
        signed = header + payload
        signature = self.signing_key.sign(signed, padding.PKCS1v15(), hashes.SHA256())
        if fault.get("bad_signature"):
            signature = signature[:10] + bytes([signature[10] ^ 0x01]) + signature[11:]
        body = bytearray(signed + signature)
        if fault.get("corrupt"):
            body[header_len] ^= 0xFF  # first payload block: the payload start code is garbled
        if "trailing" in fault:
            body += secrets.token_bytes(int(fault["trailing"]))  # not signed, ignored by readers
        if "truncate" in fault:
            body = body[: int(fault["truncate"])]
        pub = fob_key.public_key().public_bytes(serialization.Encoding.X962,
                                                serialization.PublicFormat.UncompressedPoint)
        return {"uuid": container_uuid, "cid": cid, "body": bytes(body), "fob_public_key": pub.hex()}


class TLSServer(ThreadingHTTPServer):
    """HTTPS with a required, verified client certificate; handshakes run in the request's thread."""

    daemon_threads = True

    def __init__(self, addr, ctx, service):
        super().__init__(addr, Handler)
        self.ctx = ctx
        self.service = service

    def finish_request(self, request, client_address):
        request.settimeout(30)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.service.record({"event": "tls_handshake_failed", "reason": str(e)})
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, obj):
        body = json.dumps(obj, indent=1).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        svc = self.server.service
        with svc.lock:
            if self.path == "/log":
                snapshot = json.loads(json.dumps(svc.log))
            elif self.path == "/state":
                snapshot = json.loads(json.dumps({
                    "seeds": svc.seeds,
                    "containers": svc.containers,
                    "last_session_keys": svc.last_session_keys,
                    "faults": svc.faults,
                    "issued": svc.issued,
                    "reported": svc.reported,
                }))
            elif self.path == "/counts":
                snapshot = {"issued": dict(svc.issued), "issued_total": sum(svc.issued.values()),
                            "reported": dict(svc.reported),
                            "reported_total": sum(svc.reported.values())}
            else:
                snapshot = None
        if snapshot is None:
            return self.reply(404, {"error": "not_found"})
        self.reply(200, snapshot)

    def do_POST(self):
        svc = self.server.service
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.path == "/reset":
            svc.reset()
            return self.reply(200, {"ok": True})
        if self.path == "/clear":
            svc.clear()
            return self.reply(200, {"ok": True})
        if self.path == "/revoke":
            svc.revoke_tokens()
            return self.reply(200, {"ok": True})
        if self.path == "/faults":
            try:
                faults = json.loads(raw or b"{}")
                check_faults(faults)
                names = {f.get("name") for f in svc.fobs}
                for endpoint, switches in faults.items():
                    if "fob" in switches and switches["fob"] not in names:
                        raise ValueError(f"'{endpoint}.fob': no fob named '{switches['fob']}'")
            except ValueError as e:
                return self.reply(400, {"error": str(e)})
            with svc.lock:
                svc.faults = json.loads(json.dumps(faults))  # its counters are the service's own
            return self.reply(200, {"ok": True, "faults": faults})
        self.reply(404, {"error": "not_found"})


# Field labels in payload order: the kind of a field is its position.
FIELD_LABELS = ["UID", "DESN", "SPID", "Authenticated", "S-ENC", "S-MAC", "S-RMAC", "Host Crypto",
                "Fob Priv Key", "Fob Pub Cert", "IRK", "DRA-NFC-ICA", "DRA-NFC-ROOT"]

# Switches that say which requests a fault hits rather than what it does.
FAULT_SCOPE = ("after", "times", "fob")

_COMMON = {"status", "delay_ms", "disconnect", "body_bytes", "reset_after_bytes",
           "stall_after_bytes", "chunks_lost_after_bytes", "after", "times"}
FAULT_KEYS = {
    "token": _COMMON | {"malformed_json", "expires_in"},
    "seeds": _COMMON | {"malformed_json", "seed_text", "seed_uuid"},
    "containers": _COMMON | {"fob", "malformed_json", "truncate", "corrupt", "bad_signature",
                             "missing_headers", "alternate_headers", "wrong_session_keys",
                             "trailing", "wrong_dek", "mismatched_cert", "wrong_container_key",
                             "omit_fields_from", "field_lengths", "checksum_alg"},
    "usage": _COMMON | {"fob"},
}

_BOOL = ("disconnect", "malformed_json", "corrupt", "bad_signature", "alternate_headers",
         "wrong_session_keys", "wrong_dek", "mismatched_cert", "wrong_container_key")


def _count(value, low, high):
    return isinstance(value, int) and not isinstance(value, bool) and low <= value <= high


def check_faults(faults):
    """A misspelt switch or a value of the wrong type would silently test nothing (or break
    the answer): refuse it."""
    if not isinstance(faults, dict):
        raise ValueError("faults must be a JSON object")
    for endpoint, switches in faults.items():
        if endpoint not in FAULT_KEYS:
            raise ValueError(f"unknown endpoint '{endpoint}'")
        if not isinstance(switches, dict):
            raise ValueError(f"faults of '{endpoint}' must be an object")
        unknown = set(switches) - FAULT_KEYS[endpoint]
        if unknown:
            raise ValueError(f"unknown switch(es) for '{endpoint}': {', '.join(sorted(unknown))}")
        ends = set(switches) & {"body_bytes", "reset_after_bytes", "stall_after_bytes",
                                "chunks_lost_after_bytes"}
        if len(ends) > 1:
            raise ValueError(f"'{endpoint}': at most one of {', '.join(sorted(ends))}")
        for name, value in switches.items():
            where = f"'{endpoint}.{name}'"
            if name in _BOOL:
                ok = isinstance(value, bool)
            elif name == "status":
                ok = _count(value, 100, 599)
            elif name == "times":
                ok = _count(value, 1, 1 << 30)
            elif name in ("after", "delay_ms", "truncate", "trailing", "expires_in",
                          "reset_after_bytes", "stall_after_bytes", "chunks_lost_after_bytes"):
                ok = _count(value, 0, 1 << 30)
            elif name == "body_bytes":
                ok = _count(value, 0, 1 << 40)
            elif name == "checksum_alg":
                ok = _count(value, 0, 3)
            elif name == "omit_fields_from":
                ok = _count(value, 0, len(FIELD_LABELS))
            elif name in ("fob", "seed_text", "seed_uuid"):
                ok = isinstance(value, str)
            elif name == "missing_headers":
                ok = isinstance(value, list) and all(isinstance(v, str) for v in value)
            elif name == "field_lengths":
                ok = (isinstance(value, dict)
                      and all(k in FIELD_LABELS and _count(v, 0, 0xFFFF) for k, v in value.items()))
            else:
                ok = True
            if not ok:
                raise ValueError(f"bad value for {where}")


def write_station_config(workdir, port, constant):
    d = os.path.abspath(workdir)
    text = f"""# Station configuration for the test key service (made at test time).
iam_base_url = "https://127.0.0.1:{port}/auth/realms"
iam_realm = "{REALM}"
iam_client_id = "{CLIENT_ID}"
ca_certificate_path = "{d}/ca.pem"
client_certificate_path = "{d}/client.pem"
client_key_path = "{d}/client-key-pbkdf2.pem"
http_timeout_ms = 5000
signing_pubkey_path = "{d}/signing-pubkey.pem"

[vopa]
url = "https://127.0.0.1:{port}/vopa"
station_id = "{STATION_ID}"
container_type_id = "{CONTAINER_TYPE_ID}"
key_bundle_type = "{KEY_BUNDLE_TYPE}"
seed_derivation_constant = "{constant.hex()}"
"""
    write_atomic(os.path.join(workdir, "vopa-config.toml"), text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dir", required=True, help="work directory holding the test PKI")
    ap.add_argument("--fobs", default=os.path.join(REPO, "testing", "data", "fobs.json"))
    ap.add_argument("--dev-profiles", default=os.path.join(REPO, "data", "dev_profiles.toml"),
                    help="device profiles; the C7E3 profile's S-DEK wraps the fob private key")
    args = ap.parse_args()
    workdir = os.path.abspath(args.dir)

    service = Service(workdir, args.fobs, args.dev_profiles)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(workdir, "server.pem"), os.path.join(workdir, "server-key.pem"))
    ctx.load_verify_locations(os.path.join(workdir, "ca.pem"))
    ctx.verify_mode = ssl.CERT_REQUIRED

    https = TLSServer(("127.0.0.1", 0), ctx, service)
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    control.service = service
    threading.Thread(target=control.serve_forever, name="control", daemon=True).start()

    port = https.server_address[1]
    write_station_config(workdir, port, service.constant)
    write_atomic(os.path.join(workdir, "control-port"), str(control.server_address[1]))
    write_atomic(os.path.join(workdir, "port"), str(port))
    print(f"keyservice: https://127.0.0.1:{port} control http://127.0.0.1:{control.server_address[1]}",
          flush=True)
    try:
        https.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
