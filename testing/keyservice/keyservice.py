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
import json
import os
import re
import secrets
import ssl
import sys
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
        self.fobs = json.load(open(fobs_path, encoding="utf-8"))["fobs"]
        self.users = self._load_or_make_users()
        self.constant = self._load_or_make_constant()
        self.crypto = None  # set by the container module once loaded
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

    def reset(self):
        with self.lock:
            self.faults = {}
            self.access = {}   # token -> {"expires": monotonic, "user": name}
            self.refresh = {}  # token -> {"expires": monotonic, "user": name}
            self.seeds = {}    # uuid -> {"seed": text, "container_key": hex}
            self.containers = {}
            self.last_session_keys = None
            self.log = []

    # ---- faults ---------------------------------------------------------------------------
    def take_fault(self, endpoint):
        """The fault switches of one endpoint for this request; counts down `times`."""
        with self.lock:
            f = self.faults.get(endpoint)
            if not f:
                return {}
            f = dict(f)
            if "times" in self.faults[endpoint]:
                left = self.faults[endpoint]["times"] - 1
                if left <= 0:
                    del self.faults[endpoint]
                else:
                    self.faults[endpoint]["times"] = left
            return f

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
            self.access[access] = {"expires": now + lifetime, "user": user}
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
            raw = self.read_body()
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
        self.answer(status, headers, body, fault)

    def answer(self, status, headers, body, fault):
        delay = fault.get("delay_ms")
        if delay:
            time.sleep(delay / 1000.0)
        try:
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the client gave up (time-out); nothing to answer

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
        fault = self.svc.take_fault("token")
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
        seed_hex = secrets.token_hex(16).upper()
        seed = base64.b64encode(seed_hex.encode()).decode()
        seed_uuid = str(uuid.uuid4())
        key = container_key(self.svc.constant, bytes.fromhex(seed_hex))
        with self.svc.lock:
            self.svc.seeds[seed_uuid] = {"seed": seed, "container_key": key.hex()}
        return (*self.json_answer({"seed": seed, "seedUUID": seed_uuid}, fault), fault)

    # ---- containers and usage (filled in by the container part) ---------------------------
    def containers(self, raw, entry):
        raise Reject(501, "not_implemented", "containers not served yet")

    def usage(self, container_uuid, raw, entry):
        raise Reject(501, "not_implemented", "usage reports not served yet")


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
                return self.reply(200, list(svc.log))
            if self.path == "/state":
                return self.reply(200, {
                    "seeds": svc.seeds,
                    "containers": svc.containers,
                    "last_session_keys": svc.last_session_keys,
                    "faults": svc.faults,
                })
        self.reply(404, {"error": "not_found"})

    def do_POST(self):
        svc = self.server.service
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.path == "/reset":
            svc.reset()
            return self.reply(200, {"ok": True})
        if self.path == "/revoke":
            svc.revoke_tokens()
            return self.reply(200, {"ok": True})
        if self.path == "/faults":
            try:
                faults = json.loads(raw or b"{}")
                check_faults(faults)
            except ValueError as e:
                return self.reply(400, {"error": str(e)})
            with svc.lock:
                svc.faults = faults
            return self.reply(200, {"ok": True, "faults": faults})
        self.reply(404, {"error": "not_found"})


FAULT_KEYS = {
    "token": {"status", "delay_ms", "malformed_json", "expires_in", "times"},
    "seeds": {"status", "delay_ms", "malformed_json", "times"},
    "containers": {"status", "delay_ms", "malformed_json", "truncate", "corrupt", "bad_signature",
                   "missing_headers", "wrong_session_keys", "times"},
    "usage": {"status", "delay_ms", "times"},
}


def check_faults(faults):
    """A misspelt switch would silently test nothing: refuse it."""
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
