"""Card-side SCP03 primitives of the simulated fob (AES-128, AES-CMAC, KDF, cryptograms).

Written from the GlobalPlatform protocol with python3-cryptography, independently of the
station's code, so that the fob checks what the station sends instead of echoing it.
"""

import hmac

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# KDF derivation constants.
DC_CARD_CRYPTOGRAM = 0x00
DC_HOST_CRYPTOGRAM = 0x01
DC_S_ENC = 0x04
DC_S_MAC = 0x06
DC_S_RMAC = 0x07

ZERO16 = bytes(16)


def aes_cmac(key: bytes, data: bytes) -> bytes:
    mac = cmac.CMAC(algorithms.AES(key))
    mac.update(data)
    return mac.finalize()


def aes_cbc_encrypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def aes_cbc_decrypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return dec.update(data) + dec.finalize()


def aes_block(key: bytes, block: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def pad_m2(data: bytes) -> bytes:
    """ISO/IEC 9797-1 padding method 2 to a multiple of 16 bytes."""
    padded = data + b"\x80"
    return padded + bytes((-len(padded)) % 16)


def unpad_m2(data: bytes):
    """Removes method-2 padding; None when the padding is not well formed."""
    if not data or len(data) % 16 != 0:
        return None
    stripped = data.rstrip(b"\x00")
    if not stripped or stripped[-1] != 0x80 or len(data) - len(stripped) > 15:
        return None
    return stripped[:-1]


def kdf(key: bytes, constant: int, length_bits: int, context: bytes) -> bytes:
    """Counter-mode KDF (NIST SP 800-108) with AES-CMAC as SCP03 profiles it; one block."""
    data = bytes(11) + bytes([constant, 0x00]) + length_bits.to_bytes(2, "big") + b"\x01" + context
    return aes_cmac(key, data)[: length_bits // 8]


def session_keys(k_enc: bytes, k_mac: bytes, host_challenge: bytes, card_challenge: bytes):
    context = host_challenge + card_challenge
    return (
        kdf(k_enc, DC_S_ENC, 0x80, context),
        kdf(k_mac, DC_S_MAC, 0x80, context),
        kdf(k_mac, DC_S_RMAC, 0x80, context),
    )


def card_cryptogram(s_mac: bytes, host_challenge: bytes, card_challenge: bytes) -> bytes:
    return kdf(s_mac, DC_CARD_CRYPTOGRAM, 0x40, host_challenge + card_challenge)


def host_cryptogram(s_mac: bytes, host_challenge: bytes, card_challenge: bytes) -> bytes:
    return kdf(s_mac, DC_HOST_CRYPTOGRAM, 0x40, host_challenge + card_challenge)


def command_mac(s_mac: bytes, chaining: bytes, header: bytes, data: bytes) -> bytes:
    """Full 16-byte C-MAC: chaining value || CLA INS P1 P2 Lc(incl. MAC) || data."""
    return aes_cmac(s_mac, chaining + header[:4] + bytes([len(data) + 8]) + data)


def icv(s_enc: bytes, counter: int) -> bytes:
    return aes_block(s_enc, bytes(8) + counter.to_bytes(8, "big"))


def equal(a: bytes, b: bytes) -> bool:
    return hmac.compare_digest(a, b)
