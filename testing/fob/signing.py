"""The simulated fob's device key: unwrapping it from its personalization DGI and signing the
GENERAL AUTHENTICATE challenge (ECDSA P-256 with SHA-256), with python3-cryptography."""

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

import scp03

# Order of the P-256 group (SEC 2, secp256r1).
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

WRAPPED_KEY_LENGTH = 48
KEY_LENGTH = 32
CHALLENGE_LENGTH = 32


def unwrap_private_key(dek: bytes, wrapped: bytes) -> int:
    """The private scalar carried in the key DGI: AES-128-CBC under the DEK with a zero IV over
    the 32 key bytes and their ISO/IEC 9797-1 method 2 padding. ValueError says what is wrong."""
    if len(wrapped) != WRAPPED_KEY_LENGTH:
        raise ValueError(f"wrapped key is {len(wrapped)} bytes, not {WRAPPED_KEY_LENGTH}")
    plain = scp03.aes_cbc_decrypt(dek, bytes(16), wrapped)
    if plain[KEY_LENGTH] != 0x80 or any(plain[KEY_LENGTH + 1:]):
        raise ValueError("no method-2 padding after 32 key bytes (wrong DEK?)")
    scalar = int.from_bytes(plain[:KEY_LENGTH], "big")
    if not 1 <= scalar < P256_ORDER:
        raise ValueError("key is not a P-256 private scalar")
    return scalar


def wrap_private_key(dek: bytes, scalar: int) -> bytes:
    """The inverse of `unwrap_private_key` (test data)."""
    return scp03.aes_cbc_encrypt(dek, bytes(16), scp03.pad_m2(scalar.to_bytes(KEY_LENGTH, "big")))


def parse_authenticate_template(data: bytes):
    """The challenge of a GENERAL AUTHENTICATE template 7C L { 81 20 challenge, 82 00 }
    (either order); None when the template is anything else."""
    if len(data) < 2 or data[0] != 0x7C or data[1] != len(data) - 2 or data[1] > 0x7F:
        return None
    inner = data[2:]
    found = {}
    i = 0
    while i < len(inner):
        if i + 2 > len(inner):
            return None
        tag, length = inner[i], inner[i + 1]
        if tag not in (0x81, 0x82) or tag in found or length > 0x7F or i + 2 + length > len(inner):
            return None
        found[tag] = inner[i + 2:i + 2 + length]
        i += 2 + length
    if set(found) != {0x81, 0x82} or found[0x82] or len(found[0x81]) != CHALLENGE_LENGTH:
        return None
    return found[0x81]


def _key(scalar: int):
    return ec.derive_private_key(scalar, ec.SECP256R1())


def public_point(scalar: int) -> bytes:
    """04 || X || Y of the key."""
    numbers = _key(scalar).public_key().public_numbers()
    return b"\x04" + numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")


def sign_der(scalar: int, message: bytes) -> bytes:
    return _key(scalar).sign(message, ec.ECDSA(hashes.SHA256()))


def sign_raw(scalar: int, message: bytes) -> bytes:
    """r || s, 32 bytes each, big-endian."""
    r, s = decode_dss_signature(sign_der(scalar, message))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")
