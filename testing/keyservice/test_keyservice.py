#!/usr/bin/python3
"""Self-test of the test key service over real mutual-TLS connections.

Run by CTest with the keyservice fixture: test_keyservice.py --dir WORKDIR.
"""

import base64
import contextlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from cryptography import x509

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import cmac, hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.kbkdf import KBKDFCMAC, CounterLocation, Mode
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat, load_pem_public_key

DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
FOBS = os.path.join(HERE, "..", "data", "fobs.json")


def read(name):
    with open(os.path.join(DIR, name), encoding="utf-8") as f:
        return f.read()


def tls_context(cert="client.pem", key="client-key-pkcs8.pem"):
    ctx = ssl.create_default_context(cafile=os.path.join(DIR, "ca.pem"))
    if cert:
        ctx.load_cert_chain(os.path.join(DIR, cert), os.path.join(DIR, key))
    return ctx


def request(method, path, form=None, headers=None, ctx=None, raw_body=None):
    """One HTTPS exchange -> (status, headers dict with lower-case names, body bytes)."""
    conn = http.client.HTTPSConnection("127.0.0.1", int(read("port")), context=ctx or tls_context(),
                                       timeout=10)
    try:
        body = raw_body if raw_body is not None else (
            urllib.parse.urlencode(form).encode() if form is not None else b"")
        hdrs = {"Content-Type": "application/x-www-form-urlencoded"} if body else {}
        hdrs.update(headers or {})
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def tls_over_memory(head, timeout):
    """One request over TLS driven through memory buffers, so that how the TCP connection ended
    stays visible -> (the answer's bytes, "reset", "closed" or "timeout")."""
    sock = socket.create_connection(("127.0.0.1", int(read("port"))), timeout=timeout)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_context().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    got = b""

    def pump():  # what TLS has to send goes out, what TCP brings goes in
        if outgoing.pending:
            sock.sendall(outgoing.read())
        data = sock.recv(65536)
        if not data:
            raise EOFError
        incoming.write(data)

    try:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pump()
        tls.write(head)
        sock.sendall(outgoing.read())
        while True:
            try:
                data = tls.read(65536)
            except ssl.SSLWantReadError:
                pump()
                continue
            if not data:
                return got, "closed"
            got += data
    except ConnectionResetError:
        return got, "reset"
    except (EOFError, ssl.SSLZeroReturnError):
        return got, "closed"
    except TimeoutError:
        return got, "timeout"
    finally:
        sock.close()


def control(method, path, obj=None):
    conn = http.client.HTTPConnection("127.0.0.1", int(read("control-port")), timeout=10)
    try:
        conn.request(method, path, body=json.dumps(obj).encode() if obj is not None else None)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


TOKEN_PATH = "/auth/realms/pellanor-test/protocol/openid-connect/token"
LOGIN = {"grant_type": "password", "client_id": "pellanor-station", "username": "", "password": ""}


def login():
    status, _, body = request("POST", TOKEN_PATH, LOGIN)
    assert status == 200, body
    return json.loads(body)


class Tls(unittest.TestCase):
    def setUp(self):
        control("POST", "/reset")

    def test_handshake_without_client_certificate_fails(self):
        # The service requires a client certificate: the exchange ends in a TLS error.
        with self.assertRaises((ssl.SSLError, ConnectionResetError, BrokenPipeError,
                                http.client.RemoteDisconnected)):
            request("POST", TOKEN_PATH, LOGIN, ctx=tls_context(cert=None))

    def test_client_certificate_from_another_ca_is_refused(self):
        # A client certificate of a CA the service does not trust gets no answer.
        with self.assertRaises((ssl.SSLError, ConnectionResetError, BrokenPipeError,
                                http.client.RemoteDisconnected)):
            request("POST", TOKEN_PATH, LOGIN,
                    ctx=tls_context("rogue-client.pem", "rogue-client-key.pem"))


class Tokens(unittest.TestCase):
    def setUp(self):
        control("POST", "/reset")

    def test_login_then_refresh_rotates_the_refresh_token(self):
        # Login gives tokens; a refresh gives new ones and the old refresh token stops working.
        tokens = login()
        self.assertEqual(tokens["expires_in"], 300)
        form = {"grant_type": "refresh_token", "client_id": "pellanor-station",
                "refresh_token": tokens["refresh_token"]}
        status, _, body = request("POST", TOKEN_PATH, form)
        self.assertEqual(status, 200, body)
        self.assertNotEqual(json.loads(body)["refresh_token"], tokens["refresh_token"])
        status, _, body = request("POST", TOKEN_PATH, form)
        self.assertEqual((status, json.loads(body)["error"]), (400, "invalid_grant"))

    def test_bad_logins_are_refused(self):
        # Wrong client id or password: 401; unknown grant or a missing field: 400.
        rows = {
            "wrong client id": (dict(LOGIN, client_id="other"), 401),
            "wrong password": (dict(LOGIN, password="x"), 401),
            "missing password": ({k: v for k, v in LOGIN.items() if k != "password"}, 400),
            "unknown grant": (dict(LOGIN, grant_type="client_credentials"), 400),
        }
        for name, (form, expected) in rows.items():
            with self.subTest(name):
                status, _, _ = request("POST", TOKEN_PATH, form)
                self.assertEqual(status, expected)

    def test_seed_needs_a_valid_token(self):
        # No token, an unknown token: 401; the issued token gets a seed of 32 hex digits.
        self.assertEqual(request("POST", "/vopa/seeds")[0], 401)
        self.assertEqual(request("POST", "/vopa/seeds", headers={"x-corvane-token": "nope"})[0], 401)
        token = login()["access_token"]
        status, _, body = request("POST", "/vopa/seeds", headers={"x-corvane-token": token})
        self.assertEqual(status, 200, body)
        seed = json.loads(body)
        self.assertRegex(base64.b64decode(seed["seed"], validate=True).decode(), r"^[0-9A-Fa-f]{32}$")
        self.assertIn(seed["seedUUID"], control("GET", "/state")[1]["seeds"])


# The development profile C7E3 (test data; it protects nothing): the keys of test fob fob-p, and
# the S-DEK under which every container wraps the fob's private key.
C7E3 = {"enc": "f8ae264171db701a3a4ab02ed57ea3c3", "mac": "bf4675d41ac22f867a1a173437d94df0",
        "dek": "b2f446951248118c8084a46cfb83f1bf"}
P256_OID = bytes.fromhex("06082a8648ce3d030107")
LABELS = ["UID", "DESN", "SPID", "Authenticated", "S-ENC", "S-MAC", "S-RMAC", "Host Crypto",
          "Fob Priv Key", "Fob Pub Cert", "IRK", "DRA-NFC-ICA", "DRA-NFC-ROOT"]


def kdf(key, constant, bits, host, card):
    """SCP03 key derivation through the library's SP 800-108 counter-mode KDF (CMAC): label of 11
    zero bytes and the constant, a zero separator, the length, then the one-byte counter, then
    the context host challenge || card challenge."""
    fixed = bytes(11) + bytes([constant, 0]) + bits.to_bytes(2, "big") + host + card
    return KBKDFCMAC(algorithms.AES, Mode.CounterMode, bits // 8, rlen=1, llen=None,
                     location=CounterLocation.MiddleFixed, break_location=15, label=None,
                     context=None, fixed=fixed).derive(key)


def derive_container_key(seed_text):
    seed = bytes.fromhex(base64.b64decode(seed_text, validate=True).decode())
    h = hashes.Hash(hashes.SHA256())
    h.update(bytes.fromhex(read("constant.hex")) + seed)
    k = h.finalize()[:16]
    out = b""
    for j in (b"0000", b"0001"):
        c = cmac.CMAC(algorithms.AES(k))
        c.update(j + bytes(27) + b"\x01\x00")
        out += c.finalize()
    return out


def verify_signature(raw):
    header_len, payload_len, sig_len = (int.from_bytes(raw[o:o + 4], "little") for o in (8, 12, 16))
    with open(os.path.join(DIR, "signing-pubkey.pem"), "rb") as f:
        pub = load_pem_public_key(f.read())
    pub.verify(raw[header_len + payload_len:header_len + payload_len + sig_len],
               raw[:header_len + payload_len], padding.PKCS1v15(), hashes.SHA256())


def open_container(raw, seed_text):
    """The decrypted payload's fields, in order; asserts the outer and inner start codes."""
    assert raw[:4] == b"SEC\x01", raw[:4]
    header_len, payload_len = (int.from_bytes(raw[o:o + 4], "little") for o in (8, 12))
    dec = Cipher(algorithms.AES(derive_container_key(seed_text)), modes.CBC(bytes(16))).decryptor()
    plain = dec.update(raw[header_len:header_len + payload_len]) + dec.finalize()
    assert plain[:4] == b"PAY\x01", plain[:4].hex()
    tlv_len, p, fields = int.from_bytes(plain[16:20], "big"), 20, []
    while p + 2 <= 20 + tlv_len:
        n = int.from_bytes(plain[p:p + 2], "big")
        fields.append(plain[p + 2:p + 2 + n])
        p += 2 + n
    assert p == 20 + tlv_len
    return fields


def unwrap_private_key(card_ready):
    """The private scalar of the card-ready field: AES-128-CBC (zero IV) under the C7E3 S-DEK,
    then 32 key bytes and ISO/IEC 9797-1 method 2 padding; None when the padding is wrong."""
    dec = Cipher(algorithms.AES(bytes.fromhex(C7E3["dek"])), modes.CBC(bytes(16))).decryptor()
    plain = dec.update(card_ready) + dec.finalize()
    if len(plain) != 48 or plain[32:] != b"\x80" + bytes(15):
        return None
    return int.from_bytes(plain[:32], "big")


def scanned_public_key(cert):
    """The public key as a byte scan finds it: after the first P-256 curve identifier, the first
    03 42 00 04 that leaves the whole 65-byte point inside the certificate."""
    o = cert.find(P256_OID)
    if o < 0 or o + 10 >= len(cert) - 68:
        return None
    p = cert.find(b"\x03\x42\x00\x04", o + 10)
    if p < 0 or p >= len(cert) - 68:
        return None
    return cert[p + 3:p + 68]


def public_point(private_value):
    key = ec.derive_private_key(private_value, ec.SECP256R1())
    return key.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)


def test_fob(name):
    with open(FOBS, encoding="utf-8") as f:
        return next(fob for fob in json.load(f)["fobs"] if fob["name"] == name)


class Containers(unittest.TestCase):
    """Container requests as the station makes them, for test fob fob-p (profile C7E3)."""

    def setUp(self):
        control("POST", "/reset")
        self.token = login()["access_token"]
        status, _, body = request("POST", "/vopa/seeds", headers={"x-corvane-token": self.token})
        self.seed = json.loads(body)
        self.fob = test_fob("fob-p")
        self.host, self.card = os.urandom(8), os.urandom(8)
        self.extra = self.extra_for(self.fob, self.host, self.card)

    @staticmethod
    def extra_for(fob, host, card):
        s_mac = kdf(bytes.fromhex(fob["static_keys"]["mac"]), 0x06, 128, host, card)
        # The identity is the chip id: fobs.json's, else the UID padded to 10 bytes.
        identity = fob.get("chip_id", (fob["uid"] + "00" * 10)[:20])
        return {
            "fob": {"key_version": str(int(fob["key_version"], 16)),
                    "qzt": fob["qzt_id"].upper(), "uid": identity},
            "keyBundleType": "dev",
            "scp03": {"card_challenge": card.hex(),
                      "card_cryptogram": kdf(s_mac, 0x00, 64, host, card).hex(),
                      "host_challenge": host.hex(), "sequence_counter": "00002a"},
            "station_id": "TPS-01",
            "transaction_id": f"TPS-01-{identity[:8]}-{int(time.time())}",
        }

    def form(self, extra_obj=None, serial=None, **fields):
        form = {"typeID": "0x0900", "seedUUID": self.seed["seedUUID"],
                "productSerial": serial or "PN-" + self.fob["uid"],
                "extra": json.dumps(extra_obj or self.extra, sort_keys=True, separators=(",", ":"))}
        form.update(fields)
        return form

    def post(self, extra_obj=None, serial=None, **fields):
        return request("POST", "/vopa/cryptoContainers", self.form(extra_obj, serial, **fields),
                       {"x-corvane-token": self.token})

    def test_a_lower_case_seed_given_by_a_switch_keys_its_containers(self):
        # A seed text set by the seeds switch is served as it is and keys the containers of its
        # UUID when it carries 32 hex digits; one that does not gives no container.
        rows = {"lower case": (base64.b64encode(os.urandom(16).hex().encode()).decode(), 200),
                "no hex": ("bm90IGhleA==", 400)}
        for name, (text, expected) in rows.items():
            with self.subTest(name):
                control("POST", "/faults", {"seeds": {"seed_text": text, "times": 1}})
                _, _, body = request("POST", "/vopa/seeds", headers={"x-corvane-token": self.token})
                self.seed = json.loads(body)
                self.assertEqual(self.seed["seed"], text)
                status, _, raw = self.post()
                self.assertEqual(status, expected, raw)
                if expected == 200:
                    self.assertEqual(len(open_container(raw, text)), len(LABELS))

    def test_refusal_key_files_are_what_they_say(self):
        # The key files for the signature check's refusals: another service's key does not verify
        # a container, the PKCS#1 file is the signing key in another form, the EC key is EC.
        raw = self.post()[2]
        with open(os.path.join(DIR, "other-signing-pubkey.pem"), "rb") as f:
            other = load_pem_public_key(f.read())
        header_len, payload_len = (int.from_bytes(raw[o:o + 4], "little") for o in (8, 12))
        with self.assertRaises(InvalidSignature):
            other.verify(raw[header_len + payload_len:], raw[:header_len + payload_len],
                         padding.PKCS1v15(), hashes.SHA256())
        numbers = [load_pem_public_key(read(n).encode()).public_numbers()
                   for n in ("signing-pubkey.pem", "signing-pubkey-pkcs1.pem")]
        self.assertEqual(numbers[0], numbers[1])
        self.assertIn("BEGIN RSA PUBLIC KEY", read("signing-pubkey-pkcs1.pem"))
        self.assertIsInstance(load_pem_public_key(read("ec-pubkey.pem").encode()),
                              ec.EllipticCurvePublicKey)

    def test_fob_p_holds_the_c7e3_keys(self):
        # The provisioning bench fob is the C7E3 development profile.
        self.assertEqual(self.fob["static_keys"], C7E3)
        self.assertEqual(self.fob["qzt_id"].lower(), "c7e3")

    def test_container_carries_every_field_for_the_fob(self):
        # Signed with the published key, opened with the key derived here from the seed; the
        # session keys and host cryptogram are those of the fob's static keys and the challenges,
        # the private key unwraps under the C7E3 S-DEK to the key of the device certificate (as a
        # byte scan finds it), and the certificates chain to the published DRA root.
        status, headers, raw = self.post()
        self.assertEqual(status, 200, raw)
        verify_signature(raw)
        fields = open_container(raw, self.seed["seed"])
        self.assertEqual(len(fields), len(LABELS))
        f = dict(zip(LABELS, fields))
        record = control("GET", "/state")[1]["containers"][headers["containeruuid"]]

        self.assertEqual(f["UID"], bytes.fromhex(self.extra["fob"]["uid"]))
        self.assertEqual(f["DESN"].decode(), record["desn"])
        self.assertEqual(f["SPID"].decode(), record["spid"])
        self.assertTrue(f["DESN"] and f["SPID"])
        self.assertEqual(f["Authenticated"], b"\x01")
        keys = {k: bytes.fromhex(v) for k, v in C7E3.items()}
        self.assertEqual(f["S-ENC"], kdf(keys["enc"], 0x04, 128, self.host, self.card))
        self.assertEqual(f["S-MAC"], kdf(keys["mac"], 0x06, 128, self.host, self.card))
        self.assertEqual(f["S-RMAC"], kdf(keys["mac"], 0x07, 128, self.host, self.card))
        self.assertEqual(f["Host Crypto"], kdf(f["S-MAC"], 0x01, 64, self.host, self.card))
        self.assertEqual(len(f["IRK"]), 16)

        self.assertEqual(len(f["Fob Priv Key"]), 48)
        private_value = unwrap_private_key(f["Fob Priv Key"])
        self.assertIsNotNone(private_value, "no method 2 padding under the C7E3 S-DEK")
        point = public_point(private_value)
        self.assertEqual(scanned_public_key(f["Fob Pub Cert"]), point)
        device = x509.load_der_x509_certificate(f["Fob Pub Cert"])
        self.assertEqual(device.public_key().public_bytes(Encoding.X962,
                                                          PublicFormat.UncompressedPoint), point)

        ica = x509.load_der_x509_certificate(f["DRA-NFC-ICA"])
        root = x509.load_der_x509_certificate(f["DRA-NFC-ROOT"])
        self.assertEqual(root, x509.load_pem_x509_certificate(read("dra-root.pem").encode()))
        for cert, issuer in ((device, ica), (ica, root), (root, root)):
            issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                       ec.ECDSA(cert.signature_hash_algorithm))
        self.assertEqual(control("GET", "/counts")[1]["issued"], {"fob-p": 1})

    def test_extra_members_are_checked_against_the_fob(self):
        # Each member the station sends is compared with the fob's own values: a wrong one is
        # refused with a 400 that names it (an unknown fob is 404), and no container is issued.
        other = test_fob("fob-a")

        def changed(path, value):
            obj = json.loads(json.dumps(self.extra))
            *outer, last = path.split(".")
            target = obj
            for name in outer:
                target = target[name]
            target[last] = value
            return obj

        flipped = bytes([self.card[0] ^ 1]) + self.card[1:]
        rows = {
            "qzt of another fob": (changed("fob.qzt", "0A01"), None, 400, "extra.fob.qzt"),
            "qzt unknown": (changed("fob.qzt", "<unknown>"), None, 400, "extra.fob.qzt"),
            "key version": (changed("fob.key_version", "49"), None, 400, "extra.fob.key_version"),
            "key version in hex": (changed("fob.key_version", "30"), None, 400,
                                   "extra.fob.key_version"),
            "unknown fob": (dict(changed("fob.uid", "0102030405060708090a"),
                                 transaction_id=f"TPS-01-01020304-{int(time.time())}"), None, 404,
                            "no fob"),
            "card challenge": (changed("scp03.card_challenge", flipped.hex()), None, 400,
                               "card_cryptogram"),
            "host challenge": (changed("scp03.host_challenge", os.urandom(8).hex()), None, 400,
                               "card_cryptogram"),
            "cryptogram": (changed("scp03.card_cryptogram", "00" * 8), None, 400, "card_cryptogram"),
            "cryptogram upper case": (
                changed("scp03.card_cryptogram", self.extra["scp03"]["card_cryptogram"].upper()),
                None, 400, "extra.scp03.card_cryptogram"),
            "sequence counter length": (changed("scp03.sequence_counter", "0002a"), None, 400,
                                        "extra.scp03.sequence_counter"),
            "station id": (changed("station_id", "TPS-02"), None, 400, "extra.station_id"),
            "bundle type": (changed("keyBundleType", "prod"), None, 400, "extra.keyBundleType"),
            "transaction id fob part": (
                changed("transaction_id", f"TPS-01-04a1b2c3-{int(time.time())}"), None, 400,
                "extra.transaction_id"),
            "transaction id time": (
                changed("transaction_id", self.extra["transaction_id"].rsplit("-", 1)[0] + "-1000"),
                None, 400, "extra.transaction_id"),
            "member missing": ({k: v for k, v in self.extra.items() if k != "station_id"}, None,
                               400, "extra members"),
            "number not string": (changed("fob.key_version", 48), None, 400, "extra.fob"),
            "serial of another fob": (None, "PN-" + other["uid"], 400, "productSerial"),
        }
        for name, (extra, serial, expected, names) in rows.items():
            with self.subTest(name):
                status, _, body = self.post(extra, serial)
                self.assertEqual(status, expected, body)
                self.assertIn(names, json.loads(body)["error_description"])
        status, _, body = self.post(extra_obj=None, extra=json.dumps(self.extra, sort_keys=True))
        self.assertEqual((status, "compact" in json.loads(body)["error_description"]), (400, True))
        self.assertEqual(control("GET", "/counts")[1]["issued_total"], 0)
        # The bare UID as identity (the station's fallback) and the serial from it are the fob's.
        bare = changed("fob.uid", self.fob["uid"])
        bare["transaction_id"] = f"TPS-01-{self.fob['uid'][:8]}-{int(time.time())}"
        self.assertEqual(self.post(bare)[0], 200)

    def test_bad_container_requests_are_refused(self):
        # A wrong form is a 400 (with the reason), a stale token a 401.
        rows = {
            "unknown seed": ({"seedUUID": "nope"}, 400),
            "wrong type id": ({"typeID": "2304"}, 400),
            "unexpected field": ({"status": "success"}, 400),
            "stale token": ({}, 401),
        }
        for name, (fields, expected) in rows.items():
            with self.subTest(name):
                if name == "stale token":
                    control("POST", "/revoke")
                self.assertEqual(self.post(**fields)[0], expected)

    def test_usage_is_reported_once_and_counted_per_fob(self):
        # Usage can be reported once for an issued container; an unknown one is not found.
        status, headers, _ = self.post()
        path = "/vopa/cryptoContainers/" + headers["containeruuid"]
        form = {"status": "success", "productSerial": "PN-" + self.fob["uid"]}
        hdr = {"x-corvane-token": self.token}
        self.assertEqual(request("PUT", path, dict(form, productSerial="PN-00"), hdr)[0], 400)
        self.assertEqual(request("PUT", path, form, hdr)[0], 204)
        self.assertEqual(request("PUT", path, form, hdr)[0], 409)
        self.assertEqual(request("PUT", "/vopa/cryptoContainers/unknown", form, hdr)[0], 404)
        counts = control("GET", "/counts")[1]
        self.assertEqual((counts["issued"], counts["reported"]), ({"fob-p": 1}, {"fob-p": 1}))
        # Clearing zeroes the counts and the log but keeps the session: the token and the seed
        # still work.
        control("POST", "/faults", {"containers": {"status": 500}})
        control("POST", "/clear")
        self.assertEqual(control("GET", "/counts")[1]["issued_total"], 0)
        self.assertEqual(control("GET", "/log")[1], [])
        self.assertEqual(self.post()[0], 200)

    def test_container_fault_switches_shape_the_answer(self):
        # Each container switch gives the documented fault, and only that one.
        def opened(r):
            return open_container(r[2], self.seed["seed"])

        def key_matches_cert(fields):
            value = unwrap_private_key(fields[8])
            return value is not None and scanned_public_key(fields[9]) == public_point(value)

        def not_json(body):
            with self.assertRaises(ValueError):
                json.loads(body)

        def headers_cid(r):  # the header's 64-byte CID: the response header's, zero-padded
            return r[1]["cryptodatacontainerid"].encode().ljust(64, b"\x00")

        def payload_start(r):
            header_len = int.from_bytes(r[2][8:12], "little")
            dec = Cipher(algorithms.AES(derive_container_key(self.seed["seed"])),
                         modes.CBC(bytes(16))).decryptor()
            return dec.update(r[2][header_len:header_len + 16])[:4]

        eq = self.assertEqual
        rows = {
            "500": ({"status": 500}, lambda r: eq(r[0], 500)),
            "401": ({"status": 401}, lambda r: eq(r[0], 401)),
            "malformed": ({"malformed_json": True}, lambda r: not_json(r[2])),
            "truncated": ({"truncate": 40}, lambda r: eq(len(r[2]), 40)),
            "corrupt": ({"corrupt": True}, lambda r: self.assertNotEqual(payload_start(r), b"PAY\x01")),
            "wrong container key": ({"wrong_container_key": True},
                                    lambda r: (verify_signature(r[2]),
                                               self.assertNotEqual(payload_start(r), b"PAY\x01"))),
            "bad signature": ({"bad_signature": True},
                              lambda r: self.assertRaises(InvalidSignature, verify_signature, r[2])),
            "trailing": ({"trailing": 7}, lambda r: (verify_signature(r[2]), opened(r))),
            "missing uuid": ({"missing_headers": ["containeruuid"]},
                             lambda r: self.assertNotIn("containeruuid", r[1])),
            "alternate headers": ({"alternate_headers": True},
                                  lambda r: self.assertIn("cryptodatacontaineruuid", r[1])),
            "wrong session keys": ({"wrong_session_keys": True},
                                   lambda r: self.assertNotEqual(
                                       opened(r)[5], kdf(bytes.fromhex(C7E3["mac"]), 0x06, 128,
                                                         self.host, self.card))),
            "wrong dek": ({"wrong_dek": True}, lambda r: self.assertIsNone(
                unwrap_private_key(opened(r)[8]))),
            "mismatched cert": ({"mismatched_cert": True},
                                lambda r: self.assertFalse(key_matches_cert(opened(r)))),
            "field lengths": ({"field_lengths": {"S-MAC": 17, "Fob Priv Key": 47}},
                              lambda r: eq([len(f) for f in opened(r)[5:9:3]], [17, 47])),
            "omit fields": ({"omit_fields_from": 4}, lambda r: eq(len(opened(r)), 4)),
            "checksum 2": ({"checksum_alg": 2},
                           lambda r: (verify_signature(r[2]), eq(r[2][24], 2),
                                      eq(r[2][77:141], headers_cid(r)), opened(r))),
            "healthy": ({}, lambda r: self.assertTrue(key_matches_cert(opened(r)))),
        }
        for name, (switches, check) in rows.items():
            with self.subTest(name):
                self.assertEqual(control("POST", "/faults", {"containers": switches})[0], 200)
                check(self.post())
        control("POST", "/faults", {"containers": {"disconnect": True}})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            self.post()
        # Every answer that carried a container counts, faulted content included.
        self.assertEqual(control("GET", "/counts")[1]["issued_total"], len(rows) - 3)

    def test_a_fault_applies_once_always_after_or_for_one_fob(self):
        # "times" ends a fault after that many faulty answers, without it the fault stays;
        # "after" lets requests through first; "fob" limits it to one fob's requests.
        other = test_fob("fob-a")
        other_extra = self.extra_for(other, self.host, self.card)
        other_serial = "PN-" + other["uid"]
        rows = {
            "once": ({"status": 500, "times": 1}, [500, 200, 200]),
            "always": ({"status": 500}, [500, 500, 500]),
            "second only": ({"status": 503, "after": 1, "times": 1}, [200, 503, 200]),
        }
        for name, (switches, statuses) in rows.items():
            with self.subTest(name):
                control("POST", "/faults", {"containers": switches})
                self.assertEqual([self.post()[0] for _ in statuses], statuses)
        control("POST", "/faults", {"containers": {"status": 500, "fob": "fob-a"}})
        self.assertEqual(self.post()[0], 200)
        self.assertEqual(self.post(other_extra, other_serial)[0], 500)
        counts = control("GET", "/counts")[1]
        self.assertEqual(counts["issued"], {"fob-p": 5})

    def test_bad_fault_switches_are_refused(self):
        # A misspelt switch, a value of the wrong type or an unknown fob would test nothing.
        rows = {
            "misspelt": {"containers": {"statuss": 500}},
            "endpoint": {"container": {"status": 500}},
            "status text": {"containers": {"status": "500"}},
            "times zero": {"containers": {"status": 500, "times": 0}},
            "unknown label": {"containers": {"field_lengths": {"S-KEY": 3}}},
            "unknown fob": {"containers": {"status": 500, "fob": "fob-z"}},
            "flag not bool": {"containers": {"corrupt": 1}},
            "negative cut": {"containers": {"reset_after_bytes": -1}},
            "two ends of a body": {"containers": {"reset_after_bytes": 5, "stall_after_bytes": 5}},
            "cut of a filler page": {"containers": {"body_bytes": 100, "stall_after_bytes": 5}},
            "chunks lost and a reset": {"seeds": {"chunks_lost_after_bytes": 5,
                                                  "reset_after_bytes": 5}},
            "chunks lost, negative": {"seeds": {"chunks_lost_after_bytes": -1}},
        }
        for name, faults in rows.items():
            with self.subTest(name):
                self.assertEqual(control("POST", "/faults", faults)[0], 400)


@contextlib.contextmanager
def second_service(fobs):
    """A second service on a copy of the fixture's PKI, reading the given fobs; the module's
    requests go to it while the block runs."""
    global DIR
    fixture = DIR
    with tempfile.TemporaryDirectory() as work:
        for name in os.listdir(fixture):
            if name.endswith(".pem") or name in ("passphrase.txt", ".pki-complete"):
                shutil.copy(os.path.join(fixture, name), work)
        fobs_path = os.path.join(work, "fobs.json")
        with open(fobs_path, "w", encoding="utf-8") as f:
            json.dump({"fobs": fobs}, f)
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "keyservice.py"), "--dir", work,
                                 "--fobs", fobs_path], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if os.path.exists(os.path.join(work, "port")) and \
                        os.path.exists(os.path.join(work, "control-port")):
                    break
                time.sleep(0.1)
            DIR = work
            yield
        finally:
            DIR = fixture
            proc.terminate()
            proc.wait(10)


class IssuerDomainKeys(unittest.TestCase):
    def test_a_card_cryptogram_of_the_issuer_domain_keys_gives_their_session_keys(self):
        # Without the applet, the issuer domain answers INITIALIZE UPDATE with its own keys: a
        # fob whose fobs.json entry gives `isd_keys` is served for either key set.
        fob = dict(test_fob("fob-p"), isd_keys={"enc": "11" * 16, "mac": "22" * 16, "dek": "33" * 16})
        host, card = os.urandom(8), os.urandom(8)
        with second_service([fob]):
            token = login()["access_token"]
            seed = json.loads(request("POST", "/vopa/seeds", headers={"x-corvane-token": token})[2])
            for key_set in ("static_keys", "isd_keys"):
                with self.subTest(key_set):
                    extra = Containers.extra_for(dict(fob, static_keys=fob[key_set]), host, card)
                    form = {"typeID": "0x0900", "seedUUID": seed["seedUUID"],
                            "productSerial": "PN-" + fob["uid"],
                            "extra": json.dumps(extra, sort_keys=True, separators=(",", ":"))}
                    status, _, raw = request("POST", "/vopa/cryptoContainers", form,
                                             {"x-corvane-token": token})
                    self.assertEqual(status, 200, raw)
                    fields = open_container(raw, seed["seed"])
                    mac = bytes.fromhex(fob[key_set]["mac"])
                    self.assertEqual(fields[5], kdf(mac, 0x06, 128, host, card))


class OtherFaults(unittest.TestCase):
    def setUp(self):
        control("POST", "/reset")
        self.token = login()["access_token"]

    def test_fault_switches_of_the_other_endpoints(self):
        # Token, seed and usage requests take the common switches too.
        def seeds():
            return request("POST", "/vopa/seeds", headers={"x-corvane-token": self.token})

        def not_json(body):
            with self.assertRaises(ValueError):
                json.loads(body)

        rows = {
            "token 500": ({"token": {"status": 500}},
                          lambda: request("POST", TOKEN_PATH, LOGIN), lambda r: self.assertEqual(r[0], 500)),
            "seeds 401": ({"seeds": {"status": 401}}, seeds, lambda r: self.assertEqual(r[0], 401)),
            "seeds malformed": ({"seeds": {"malformed_json": True}}, seeds, lambda r: not_json(r[2])),
            "seeds once": ({"seeds": {"status": 500, "times": 1}}, lambda: (seeds(), seeds()),
                           lambda r: self.assertEqual((r[0][0], r[1][0]), (500, 200))),
            "long error page": ({"token": {"status": 401, "body_bytes": 5000}},
                                lambda: request("POST", TOKEN_PATH, LOGIN),
                                lambda r: self.assertEqual((r[0], len(r[2]), r[2][:3]),
                                                           (401, 5000, b"<p>"))),
            "seed as given": ({"seeds": {"seed_text": "bm90IGhleA==", "seed_uuid": ""}}, seeds,
                              lambda r: self.assertEqual(json.loads(r[2]),
                                                         {"seed": "bm90IGhleA==", "seedUUID": ""})),
        }
        for name, (faults, call, check) in rows.items():
            with self.subTest(name):
                self.assertEqual(control("POST", "/faults", faults)[0], 200)
                check(call())
        control("POST", "/faults", {"token": {"disconnect": True}})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            request("POST", TOKEN_PATH, LOGIN)

    def test_a_body_broken_off_after_its_first_bytes(self):
        # The headers announce the whole body; its first bytes come, then a TCP reset, or nothing
        # more until the client gives up. The next request is answered whole.
        head = (f"POST /vopa/seeds HTTP/1.1\r\nHost: 127.0.0.1\r\nx-corvane-token: {self.token}\r\n"
                "Content-Length: 0\r\n\r\n").encode()
        rows = {"reset_after_bytes": ("reset", 0), "stall_after_bytes": ("timeout", 2)}
        for switch, (ending, seconds) in rows.items():
            with self.subTest(switch):
                control("POST", "/faults", {"seeds": {switch: 12, "times": 1}})
                started = time.monotonic()
                got, how = tls_over_memory(head, timeout=2)
                self.assertEqual(how, ending)
                self.assertGreaterEqual(time.monotonic() - started, seconds)
                headers, body = got.split(b"\r\n\r\n", 1)
                self.assertTrue(headers.startswith(b"HTTP/1.1 200 "), headers)
                length = int(re.search(rb"(?im)^content-length: *(\d+)", headers).group(1))
                self.assertGreater(length, 12)
                self.assertEqual((len(body), body[:10]), (12, b'{"seed": "'))
                status, _, whole = request("POST", "/vopa/seeds", headers={"x-corvane-token": self.token})
                self.assertEqual(status, 200)
                self.assertIn("seedUUID", json.loads(whole))
        entries = [e for e in control("GET", "/log")[1] if e.get("path") == "/vopa/seeds"]
        self.assertEqual([e.get("fault") for e in entries],
                         [{"reset_after_bytes": 12}, None, {"stall_after_bytes": 12}, None])

    def test_a_chunked_body_that_loses_its_framing(self):
        # Chunked, no Content-Length: the first bytes come as one chunk, then the rest of the
        # body bare where the next chunk's length line belongs, and the connection closes. A
        # body no longer than the switch's count is one proper chunk and the last chunk.
        head = (f"POST /vopa/seeds HTTP/1.1\r\nHost: 127.0.0.1\r\nx-corvane-token: {self.token}\r\n"
                "Connection: close\r\nContent-Length: 0\r\n\r\n").encode()
        seed = "4f3a" * 8
        for lost in (10, 0, 1 << 20):
            with self.subTest(lost):
                control("POST", "/faults", {"seeds": {"chunks_lost_after_bytes": lost, "times": 1,
                                                      "seed_text": seed, "seed_uuid": "u"}})
                got, how = tls_over_memory(head, timeout=5)
                self.assertEqual(how, "closed")
                headers, rest = got.split(b"\r\n\r\n", 1)
                self.assertTrue(headers.startswith(b"HTTP/1.1 200 "), headers)
                self.assertRegex(headers, rb"(?im)^transfer-encoding: chunked\r?$")
                self.assertNotRegex(headers, rb"(?im)^content-length:")
                body = json.dumps({"seed": seed, "seedUUID": "u"}).encode()
                if lost == 0:
                    self.assertEqual(rest, body)
                elif lost < len(body):
                    self.assertEqual(rest, b"a\r\n" + body[:10] + b"\r\n" + body[10:])
                else:
                    self.assertEqual(rest, b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
        entries = [e for e in control("GET", "/log")[1] if e.get("path") == "/vopa/seeds"]
        self.assertEqual([e["fault"]["chunks_lost_after_bytes"] for e in entries], [10, 0, 1 << 20])


def main():
    global DIR
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--dir":
        DIR = args[1]
        args = args[2:]
    else:
        sys.exit("usage: test_keyservice.py --dir WORKDIR [unittest args]")
    unittest.main(argv=[sys.argv[0]] + args, verbosity=2)


if __name__ == "__main__":
    main()
