#!/usr/bin/python3
"""Known answers for the container-key derivation, computed independently of the station.

Run once by hand with Debian's interpreter and python3-cryptography:
    /usr/bin/python3 pn-dev-station/tests/vectors/seed_kdf.py
and paste the output into tests/seed_derivation_test.cpp.
"""
import base64

from cryptography.hazmat.primitives import cmac, hashes
from cryptography.hazmat.primitives.ciphers import algorithms

# Test values only: not the constant of any key service.
CONSTANT = bytes.fromhex("a1b2c3d4e5f60718293a4b5c6d7e8f90")
SEED_HEX = "3f2a9c0e5b7d1e4f8a6c2b0d9e7f1a3c"


def aes_cmac(key: bytes, data: bytes) -> bytes:
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def derive(seed_hex: str) -> bytes:
    seed = bytes.fromhex(seed_hex)
    h = hashes.Hash(hashes.SHA256())
    h.update(CONSTANT + seed)
    k = h.finalize()[:16]
    out = b""
    for j in range(2):
        m = ("%04d" % j).encode("ascii") + bytes(27) + b"\x01\x00"
        assert len(m) == 33
        out += aes_cmac(k, m)
    return out


print("constant      ", CONSTANT.hex())
print("seed hex      ", SEED_HEX)
print("seed base64   ", base64.b64encode(SEED_HEX.encode()).decode())
print("seed upper b64", base64.b64encode(SEED_HEX.upper().encode()).decode())
print("container key ", derive(SEED_HEX).hex())
