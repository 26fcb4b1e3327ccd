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
