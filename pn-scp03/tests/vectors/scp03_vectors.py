#!/usr/bin/python3
"""Known answers for the SCP03 tests, computed with python3-cryptography (not with the station).

Run with Debian's interpreter: /usr/bin/python3 pn-scp03/tests/vectors/scp03_vectors.py
The inputs are fixed; the printed values are pasted into pn-scp03/tests/scp03_test.cpp.
"""
from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

K_ENC = bytes.fromhex("404142434445464748494a4b4c4d4e4f")
K_MAC = bytes.fromhex("505152535455565758595a5b5c5d5e5f")
HOST = bytes.fromhex("0102030405060708")
CARD = bytes.fromhex("a1a2a3a4a5a6a7a8")


def aes_cmac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def kdf(key, const, l_bits):
    data = bytes(11) + bytes([const, 0]) + l_bits.to_bytes(2, "big") + b"\x01" + HOST + CARD
    return aes_cmac(key, data)[: l_bits // 8]


def cbc(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def pad(data):
    data = data + b"\x80"
    while len(data) % 16:
        data += b"\x00"
    return data


def c_mac(s_mac, chain, ins, p1, p2, data):
    full = aes_cmac(s_mac, chain + bytes([0x84, ins, p1, p2, len(data) + 8]) + data)
    return full


def wrap(state, ins, p1, p2, data, encrypt):
    """GlobalPlatform SCP03 command wrapping; returns the encoded command."""
    if encrypt and data:
        state["counter"] += 1
        icv = cbc(state["s_enc"], bytes(16), bytes(8) + state["counter"].to_bytes(8, "big"))
        data = cbc(state["s_enc"], icv, pad(data))
    mac = c_mac(state["s_mac"], state["chain"], ins, p1, p2, data)
    state["chain"] = mac
    body = data + mac[:8]
    return bytes([0x84, ins, p1, p2, len(body)]) + body


s_enc = kdf(K_ENC, 0x04, 128)
s_mac = kdf(K_MAC, 0x06, 128)
s_rmac = kdf(K_MAC, 0x07, 128)
card_crypto = kdf(s_mac, 0x00, 64)
host_crypto = kdf(s_mac, 0x01, 64)
print("s_enc          ", s_enc.hex())
print("s_mac          ", s_mac.hex())
print("s_rmac         ", s_rmac.hex())
print("card_cryptogram", card_crypto.hex())
print("host_cryptogram", host_crypto.hex())

# Level 1: EXTERNAL AUTHENTICATE MACed on a zero chaining value, then two chained commands.
st = {"s_enc": s_enc, "s_mac": s_mac, "chain": bytes(16), "counter": 0}
print("ext_auth_l1    ", wrap(st, 0x82, 0x01, 0x00, host_crypto, False).hex())
print("l1_get_config  ", wrap(st, 0xCA, 0x00, 0xFE, bytes.fromhex("df2b0210c8"), False).hex() + "00")
print("l1_store_data  ", wrap(st, 0xE2, 0x00, 0x00, bytes.fromhex("a0010a") + bytes(range(10)), False).hex())

# Level 3: EXTERNAL AUTHENTICATE, one command without data (no counter step), two with data
# (counters 1 and 2), one of them exactly 16 bytes long (padding adds a whole block).
st = {"s_enc": s_enc, "s_mac": s_mac, "chain": bytes(16), "counter": 0}
print("ext_auth_l3    ", wrap(st, 0x82, 0x03, 0x00, host_crypto, False).hex())
print("l3_no_data     ", wrap(st, 0xE2, 0x80, 0x01, b"", True).hex())
print("l3_ctr1        ", wrap(st, 0xE2, 0x00, 0x00, bytes.fromhex("a0010a") + bytes(range(10)), True).hex())
print("l3_ctr2_16     ", wrap(st, 0xE2, 0x00, 0x01, bytes(range(0x10, 0x20)), True).hex())
