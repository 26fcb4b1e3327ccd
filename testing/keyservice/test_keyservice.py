#!/usr/bin/python3
"""Self-test of the test key service over real mutual-TLS connections.

Run by CTest with the keyservice fixture: test_keyservice.py --dir WORKDIR.
"""

import base64
import http.client
import json
import os
import ssl
import sys
import unittest
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import cmac, hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import load_pem_public_key

DIR = None
FOBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "fobs.json")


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


def kdf(key, constant, bits, host, card):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(bytes(11) + bytes([constant, 0]) + bits.to_bytes(2, "big") + b"\x01" + host + card)
    return c.finalize()[: bits // 8]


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


class Containers(unittest.TestCase):
    """A container request as the station makes it, for test fob fob-a."""

    def setUp(self):
        control("POST", "/reset")
        self.token = login()["access_token"]
        status, _, body = request("POST", "/vopa/seeds", headers={"x-corvane-token": self.token})
        self.seed = json.loads(body)
        with open(FOBS, encoding="utf-8") as f:
            self.fob = json.load(f)["fobs"][0]
        self.host, self.card = bytes(range(1, 9)), bytes(range(0x11, 0x19))
        s_mac = kdf(bytes.fromhex(self.fob["static_keys"]["mac"]), 0x06, 128, self.host, self.card)
        uid = self.fob["uid"]
        self.extra = {
            "fob": {"key_version": str(int(self.fob["key_version"], 16)),
                    "qzt": self.fob["qzt_id"].upper(), "uid": uid},
            "keyBundleType": "dev",
            "scp03": {"card_challenge": self.card.hex(),
                      "card_cryptogram": kdf(s_mac, 0x00, 64, self.host, self.card).hex(),
                      "host_challenge": self.host.hex(), "sequence_counter": "00002a"},
            "station_id": "TPS-01",
            "transaction_id": f"TPS-01-{uid[:8]}-{int(__import__('time').time())}",
        }

    def post(self, extra_obj=None, **form):
        fields = {"typeID": "0x0900", "seedUUID": self.seed["seedUUID"], "productSerial": "PN-04a1b2c3",
                  "extra": json.dumps(extra_obj or self.extra, sort_keys=True, separators=(",", ":"))}
        fields.update(form)
        return request("POST", "/vopa/cryptoContainers", fields, {"x-corvane-token": self.token})

    def test_container_decrypts_verifies_and_carries_the_session_keys(self):
        # The container opens with the key derived here from the seed, its signature verifies with
        # the published key, and its session keys are those of fob-a's static keys and challenges.
        status, headers, raw = self.post()
        self.assertEqual(status, 200, raw)
        self.assertEqual(raw[:4], b"SEC\x01")
        header_len, payload_len, sig_len = (int.from_bytes(raw[o:o + 4], "little") for o in (8, 12, 16))
        with open(os.path.join(DIR, "signing-pubkey.pem"), "rb") as f:
            pub = load_pem_public_key(f.read())
        pub.verify(raw[header_len + payload_len:header_len + payload_len + sig_len],
                   raw[:header_len + payload_len], padding.PKCS1v15(), hashes.SHA256())
        dec = Cipher(algorithms.AES(derive_container_key(self.seed["seed"])), modes.CBC(bytes(16))).decryptor()
        plain = dec.update(raw[header_len:header_len + payload_len]) + dec.finalize()
        self.assertEqual(plain[:4], b"PAY\x01")
        tlv_len, p, fields = int.from_bytes(plain[16:20], "big"), 20, []
        while p < 20 + tlv_len:
            n = int.from_bytes(plain[p:p + 2], "big")
            fields.append(plain[p + 2:p + 2 + n])
            p += 2 + n
        self.assertEqual(len(fields), 13)
        keys = self.fob["static_keys"]
        self.assertEqual(fields[4], kdf(bytes.fromhex(keys["enc"]), 0x04, 128, self.host, self.card))
        self.assertEqual(fields[5], kdf(bytes.fromhex(keys["mac"]), 0x06, 128, self.host, self.card))
        self.assertEqual(fields[6], kdf(bytes.fromhex(keys["mac"]), 0x07, 128, self.host, self.card))
        self.assertEqual(len(fields[8]), 48)
        self.assertIn(headers["containeruuid"], control("GET", "/state")[1]["containers"])

    def test_bad_container_requests_are_refused(self):
        # A wrong form or extra object is a 400 (with the reason), a stale token a 401.
        bad_crypt = json.loads(json.dumps(self.extra))
        bad_crypt["scp03"]["card_cryptogram"] = "00" * 8
        rows = {
            "unknown seed": ({"seedUUID": "nope"}, None, 400),
            "wrong type id": ({"typeID": "2304"}, None, 400),
            "cryptogram not the fob's": ({}, bad_crypt, 400),
            "extra with spaces": ({"extra": json.dumps(self.extra, sort_keys=True)}, None, 400),
            "stale token": ({}, None, 401),
        }
        for name, (form, extra, expected) in rows.items():
            with self.subTest(name):
                if name == "stale token":
                    control("POST", "/revoke")
                self.assertEqual(self.post(extra, **form)[0], expected)

    def test_usage_report_of_an_unknown_container_is_404(self):
        # Usage can be reported once for an issued container; an unknown one is not found.
        status, headers, _ = self.post()
        path = "/vopa/cryptoContainers/" + headers["containeruuid"]
        form = {"status": "success", "productSerial": "PN-04a1b2c3"}
        hdr = {"x-corvane-token": self.token}
        self.assertEqual(request("PUT", path, form, hdr)[0], 204)
        self.assertEqual(request("PUT", path, form, hdr)[0], 409)
        self.assertEqual(request("PUT", "/vopa/cryptoContainers/unknown", form, hdr)[0], 404)


    def test_fault_switches_shape_the_answers(self):
        # Each switch changes the next answer as documented; "times" limits it to that many.
        def verify(raw):
            header_len, payload_len = (int.from_bytes(raw[o:o + 4], "little") for o in (8, 12))
            with open(os.path.join(DIR, "signing-pubkey.pem"), "rb") as f:
                load_pem_public_key(f.read()).verify(raw[header_len + payload_len:],
                                                     raw[:header_len + payload_len],
                                                     padding.PKCS1v15(), hashes.SHA256())

        def not_json(body):
            with self.assertRaises(ValueError):
                json.loads(body)

        def seeds():
            return request("POST", "/vopa/seeds", headers={"x-corvane-token": self.token})

        rows = {
            "token 500": ({"token": {"status": 500}},
                          lambda: request("POST", TOKEN_PATH, LOGIN), lambda r: self.assertEqual(r[0], 500)),
            "seeds 401": ({"seeds": {"status": 401}}, seeds, lambda r: self.assertEqual(r[0], 401)),
            "seeds malformed": ({"seeds": {"malformed_json": True}}, seeds, lambda r: not_json(r[2])),
            "truncated": ({"containers": {"truncate": 40}}, self.post,
                          lambda r: self.assertEqual(len(r[2]), 40)),
            "bad signature": ({"containers": {"bad_signature": True}}, self.post,
                              lambda r: self.assertRaises(InvalidSignature, verify, r[2])),
            "missing uuid": ({"containers": {"missing_headers": ["containeruuid"]}}, self.post,
                             lambda r: self.assertNotIn("containeruuid", r[1])),
        }
        for name, (faults, call, check) in rows.items():
            with self.subTest(name):
                self.assertEqual(control("POST", "/faults", faults)[0], 200)
                check(call())
        control("POST", "/faults", {"containers": {"status": 500, "times": 1}})
        self.assertEqual(self.post()[0], 500)
        self.assertEqual(self.post()[0], 200)
        self.assertEqual(control("POST", "/faults", {"containers": {"statuss": 500}})[0], 400)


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
