"""Self-check of the simulated fob: its AES-CMAC against NIST SP 800-38B, and its card side
driven by a scripted station (no pcscd needed)."""

import datetime
import unittest

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.x509.oid import NameOID

import scp03
import signing
from card import Card, CardError

NIST_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
NIST_MSG = bytes.fromhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")

FOB = {
    "name": "fob-t", "uid": "04010203040506", "key_version": "30",
    "key_diversification_data": "00112233445566778899",
    "static_keys": {"enc": "404142434445464748494a4b4c4d4e4f",
                    "mac": "505152535455565758595a5b5c5d5e5f",
                    "dek": "606162636465666768696a6b6c6d6e6f"},
}


class CipherAndCurveVectors(unittest.TestCase):
    def test_aes_cbc_against_nist_sp800_38a(self):
        # F.2.1 / F.2.2, CBC-AES128, first two blocks.
        iv = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
        cipher = bytes.fromhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2")
        self.assertEqual(scp03.aes_cbc_encrypt(NIST_KEY, iv, NIST_MSG[:32]), cipher)
        self.assertEqual(scp03.aes_cbc_decrypt(NIST_KEY, iv, cipher), NIST_MSG[:32])

    def test_p256_key_and_signature_against_rfc6979(self):
        # RFC 6979 A.2.5: the P-256 key pair and the SHA-256 signature of "sample".
        x = 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721
        point = bytes.fromhex("0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                              "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299")
        self.assertEqual(signing.public_point(x), point)
        public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
        r = 0xEFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716
        s = 0xF7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8
        public.verify(encode_dss_signature(r, s), b"sample", ec.ECDSA(hashes.SHA256()))
        raw = signing.sign_raw(x, b"sample")
        public.verify(encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")),
                      b"sample", ec.ECDSA(hashes.SHA256()))

    def test_private_key_unwrap(self):
        dek = bytes(range(16))
        wrapped = signing.wrap_private_key(dek, 12345)
        self.assertEqual(signing.unwrap_private_key(dek, wrapped), 12345)
        for name, key, blob in [("wrong DEK", bytes(16), wrapped), ("47 bytes", dek, wrapped[:47]),
                                ("zero scalar", dek, signing.wrap_private_key(dek, 0))]:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    signing.unwrap_private_key(key, blob)


class CmacVectors(unittest.TestCase):
    def test_nist_sp800_38b_aes128_examples(self):
        # The four AES-128 examples of SP 800-38B, appendix D.1.
        rows = [(0, "bb1d6929e95937287fa37d129b756746"),
                (16, "070a16b46b4d4144f79bdd9dd04a287c"),
                (40, "dfa66747de9ae63030ca32611497c827"),
                (64, "51f0bebf7e3b9d92fc49741779363cfe")]
        for length, expected in rows:
            with self.subTest(length=length):
                self.assertEqual(scp03.aes_cmac(NIST_KEY, NIST_MSG[:length]).hex(), expected)

    def test_padding_round_trip_and_rejects(self):
        self.assertEqual(scp03.pad_m2(b""), b"\x80" + bytes(15))
        self.assertEqual(len(scp03.pad_m2(bytes(16))), 32)
        self.assertEqual(scp03.unpad_m2(scp03.pad_m2(b"abc")), b"abc")
        self.assertIsNone(scp03.unpad_m2(bytes(16)))
        self.assertIsNone(scp03.unpad_m2(b"\x01" * 16))


class Station:
    """A scripted host side of SCP03, kept apart from the card's state."""

    def __init__(self, card, level, keys=None):
        self.card = card
        self.level = level
        self.keys = keys or FOB["static_keys"]
        self.counter = 0

    def send(self, hexstr):
        answer, _ = self.card.process(bytes.fromhex(hexstr) if isinstance(hexstr, str) else hexstr)
        return answer

    def open(self, select="00a4040005f00000042100"):
        if select:
            assert self.send(select)[-2:] == b"\x90\x00"
        host = bytes(range(8))
        iu = self.send("8050000008" + host.hex() + "00")
        assert iu[-2:] == b"\x90\x00" and len(iu) == 34, iu.hex()
        card_challenge, cryptogram = iu[13:21], iu[21:29]
        keys = self.keys
        self.s_enc, self.s_mac, _ = scp03.session_keys(bytes.fromhex(keys["enc"]),
                                                       bytes.fromhex(keys["mac"]), host, card_challenge)
        assert scp03.card_cryptogram(self.s_mac, host, card_challenge) == cryptogram
        hc = scp03.host_cryptogram(self.s_mac, host, card_challenge)
        header = bytes([0x84, 0x82, self.level, 0x00])
        self.chaining = scp03.command_mac(self.s_mac, scp03.ZERO16, header, hc)
        return self.send(header + b"\x10" + hc + self.chaining[:8])

    def wrapped(self, header_hex, data_hex=""):
        header = bytearray(bytes.fromhex(header_hex))
        header[0] = 0x84
        data = bytes.fromhex(data_hex)
        if self.level & 0x02 and data:
            self.counter += 1
            data = scp03.aes_cbc_encrypt(self.s_enc, scp03.icv(self.s_enc, self.counter), scp03.pad_m2(data))
        self.chaining = scp03.command_mac(self.s_mac, self.chaining, bytes(header), data)
        return bytes(header) + bytes([len(data) + 8]) + data + self.chaining[:8]


class CardSide(unittest.TestCase):
    def setUp(self):
        self.card = Card({}, FOB)

    def test_full_personalization_at_level_3(self):
        # Config word set, a DGI cut across two blocks, FACTORY, post-personalization: all stored.
        st = Station(self.card, 0x03)
        self.assertEqual(st.open(), b"\x90\x00")
        self.assertEqual(st.send("80ca00fe05df2b0210c800"), bytes.fromhex("fe05df2b0200009000"))
        self.assertEqual(st.send("80e2880008df2b0510c8020002"), b"\x90\x00")
        value = bytes(range(200)) * 2
        dgi = bytes.fromhex("a002ff0190") + value
        self.assertEqual(st.send(st.wrapped("80e20000", dgi[:230].hex())), b"\x90\x00")
        self.assertEqual(st.send(st.wrapped("80e20001", dgi[230:].hex())), b"\x90\x00")
        self.assertEqual(st.send(st.wrapped("80e28002")), b"\x90\x00")
        self.assertEqual(st.send("00db0000030a0101"), b"\x90\x00")
        state = self.card.state()
        self.assertEqual(state["config_word"], "0002")
        self.assertEqual(state["dgis"]["a002"], value.hex())
        self.assertEqual(state["lifecycle"], "FACTORY")
        self.assertEqual(state["post_commands"], ["00db0000030a0101"])
        self.assertEqual(self.card.log_entries()[5]["plain"][:10], "84e20000e6")

    def test_refusals(self):
        # Each wrong command gets its status word and leaves the card's data as it was.
        st = Station(self.card, 0x01)
        st.open()
        rows = [
            ("block number gap", st.wrapped("80e20001", "a00101aa"), "6a86"),
            ("plain store data", bytes.fromhex("80e2000004a00101aa"), "6982"),
            ("post-personalization before FACTORY", bytes.fromhex("00db0000030a0101"), "6985"),
            ("bad set command", bytes.fromhex("80e2880008df2b0510c8030002"), "6a80"),
        ]
        for name, command, sw in rows:
            with self.subTest(name):
                self.assertEqual(st.send(command)[-2:].hex(), sw)
        self.assertEqual(self.card.state()["dgis"], {})

    def test_bad_mac_drops_the_session(self):
        st = Station(self.card, 0x01)
        st.open()
        command = bytearray(st.wrapped("80e20000", "a00101aa"))
        command[-1] ^= 1
        self.assertEqual(st.send(bytes(command)), b"\x69\x82")
        self.assertFalse(self.card.state()["secure_channel"])

    def test_wrong_key_version_and_wrong_host_cryptogram(self):
        st = Station(self.card, 0x01)
        st.send("00a4040005f00000042100")
        self.assertEqual(st.send("8050310008" + "00" * 8 + "00"), b"\x6a\x88")
        st.send("8050000008" + "00" * 8 + "00")
        self.assertEqual(st.send("8482010010" + "00" * 16), b"\x63\x00")
        self.assertFalse(self.card.state()["secure_channel"])

    def test_fault_switches_are_checked(self):
        with self.assertRaises(CardError):
            Card({"faults": {"no_such_switch": True}}, FOB)
        card = Card({"faults": {"sw": {"e2:a003": "6A80"}, "power_saving_on": True}}, FOB)
        self.assertEqual(card.state()["config_word"], "0002")


FOB_DESN = b"DESN" + FOB["uid"].upper().encode()[:12]
SELECT_ISD = "00a4040008a00000015100000000"
SELECT_PN = "00a4040005f00000042100"
GET_STATUS = "80f2800000"
DELETE_APPLET = "80e400000a4f08f0000004215a545200"
INSTALL_DATA = ("0fa0000003965453000000010600000010a0000003965453000000010600000101"
                "08f0000004215a5452010402c90000")
INSTALL_APPLET = "80e60c0030" + INSTALL_DATA + "00"


def sw(answer):
    return answer[-2:].hex()


class IssuerDomain(unittest.TestCase):
    """Identity reads and the applet re-install through the issuer domain, command bytes as the
    station sends them."""

    def test_identity_reads(self):
        card = Card({"qzt_id": "c7e3", "chip_id": "00112233445566778899aabb"}, FOB)
        st = Station(card, 0x00)
        self.assertEqual(sw(st.send(SELECT_ISD)), "9000")
        qzt = st.send("80ca00fe02df2800")
        self.assertEqual(sw(qzt), "9000")
        self.assertEqual(qzt[9:11].hex(), "c7e3")
        self.assertEqual(st.send("80ca015100").hex(), "00112233445566778899aabb9000")
        self.assertEqual(st.send("ffca000000").hex(), FOB["uid"] + "9000")

    def reinstall(self, card, keys=None):
        """The re-install sequence; returns the status words in order."""
        st = Station(card, 0x00, keys)
        words = [sw(st.send(SELECT_ISD)), sw(st.send(GET_STATUS))]
        present = sw(st.send(SELECT_PN)) == "9000"
        words.append("present" if present else "absent")
        words.append(sw(st.send("00a4040000")))
        words.append(sw(st.open(select=None)))
        if present:
            words.append(sw(st.send(DELETE_APPLET)))
        words.append(sw(st.send(INSTALL_APPLET)))
        return words

    def test_reinstall_of_a_personalized_applet(self):
        # GET STATUS before the session is refused (and ignored by the station); DELETE then
        # INSTALL at level 0 leave a fresh, selectable instance.
        card = Card({"lifecycle": "FACTORY"}, FOB)
        card.dgis[0xA001] = b"spid"
        self.assertEqual(self.reinstall(card), ["9000", "6982", "present", "9000", "9000", "9000", "9000"])
        state = card.state()
        self.assertEqual((state["lifecycle"], state["dgis"], state["applet_installed"]), ("SELECTABLE", {}, True))
        self.assertEqual((state["applet_deletes"], state["applet_installs"]), (1, 1))
        self.assertEqual(state["applet_privileges"], "04")
        self.assertEqual(state["install_parameters"], "c900")
        self.assertEqual(state["session_application"], "isd")
        self.assertEqual(card.log_entries()[-1]["note"], "applet instance installed, selectable")

    def test_reinstall_without_an_instance_skips_delete(self):
        card = Card({"applet_installed": False}, FOB)
        self.assertEqual(self.reinstall(card), ["9000", "6982", "absent", "9000", "9000", "9000"])
        self.assertTrue(card.state()["applet_installed"])

    def test_issuer_domain_keys_may_differ(self):
        # The re-install authenticates with the issuer domain's keys, the applet keeps its own.
        isd = {"enc": "11" * 16, "mac": "22" * 16, "dek": "33" * 16}
        card = Card({"isd_keys": isd}, FOB)
        self.assertEqual(self.reinstall(card, isd)[-1], "9000")
        with self.assertRaises(AssertionError):
            Station(Card({"isd_keys": isd}, FOB), 0x00).open(select=SELECT_ISD)

    def test_get_status_after_authentication(self):
        card = Card({}, FOB)
        st = Station(card, 0x00)
        st.open(select=SELECT_ISD)
        rows = [("issuer domain", "80f2800000", "08a0000001510000000f9e9000"),
                ("applet, tag form", "80f24002024f0000",
                 "e3114f08f0000004215a54529f700107c501049000"),
                ("load file and module", "80f2100000",
                 "0fa00000039654530000000106000000010001"
                 "10a00000039654530000000106000001019000"),
                ("no match", "80f24000034f01a000", "6a88")]
        for name, command, answer in rows:
            with self.subTest(name):
                self.assertEqual(st.send(command).hex(), answer)

    def test_content_management_refusals(self):
        # Each refused command gets its status word and leaves the registry as it was.
        card = Card({}, FOB)
        st = Station(card, 0x00)
        st.open(select=SELECT_ISD)
        wrong_package = INSTALL_DATA.replace("0fa00000039654530000000106000000", "0fa00000039654530000000106000009")
        rows = [
            ("INSTALL while installed", INSTALL_APPLET, "6a80"),
            ("INSTALL for install only", "80e6040030" + INSTALL_DATA + "00", "6a86"),
            ("INSTALL of an unknown package", "80e60c0030" + wrong_package + "00", "6a88"),
            ("INSTALL data cut short", "80e60c002f" + INSTALL_DATA[:-2] + "00", "6a80"),
            ("DELETE of an unknown AID", "80e400000a4f08f0000004215a545300", "6a88"),
            ("DELETE of the issuer domain", "80e400000a4f08a00000015100000000", "6985"),
            ("DELETE of the package with its instance", "80e40000114f0fa0000003965453000000010600000000", "6985"),
            ("DELETE without tag 4F", "80e400000a4e08f0000004215a545200", "6a80"),
        ]
        for name, command, word in rows:
            with self.subTest(name):
                self.assertEqual(sw(st.send(command)), word)
        self.assertEqual((card.state()["applet_installs"], card.state()["applet_deletes"]), (0, 0))
        self.assertTrue(card.state()["applet_installed"])

    def test_content_management_needs_the_issuer_domain_session(self):
        card = Card({}, FOB)
        st = Station(card, 0x01)
        st.open(select=SELECT_ISD)
        # Level 01: a plain DELETE is refused, the MACed one goes through.
        self.assertEqual(sw(st.send(DELETE_APPLET)), "6982")
        self.assertEqual(sw(st.send(st.wrapped("80e40000", "4f08f0000004215a5452"))), "9000")
        self.assertFalse(card.state()["applet_installed"])
        # A session with the applet is no session with the issuer domain.
        applet = Station(Card({}, FOB), 0x00)
        applet.open()
        self.assertEqual(sw(applet.send(DELETE_APPLET)), "6d00")


def device_certificate(key, cn="PN fob test"):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test devices, a long organization name")])
    now = datetime.datetime(2026, 1, 1)
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(7).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def dgi(tag, value):
    length = bytes([len(value)]) if len(value) < 255 else b"\xff" + len(value).to_bytes(2, "big")
    return bytes.fromhex(tag) + length + value


READ_CERT = "00cb3fff055c035fc1{:02x}00"
GET_RESPONSE = "00c0000000"


class Validation(unittest.TestCase):
    """The reads of the station's check after FACTORY: certificates with GET RESPONSE chaining,
    DESN, SPID and the signed challenge."""

    def setUp(self):
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.cert = device_certificate(self.key)
        self.ica = device_certificate(ec.generate_private_key(ec.SECP256R1()), "ICA") + b"\x01" * 150
        self.root = device_certificate(ec.generate_private_key(ec.SECP256R1()), "ROOT")
        self.dek = bytes.fromhex(FOB["static_keys"]["dek"])
        scalar = self.key.private_numbers().private_value
        self.payload = [dgi("a003", signing.wrap_private_key(self.dek, scalar)), dgi("a001", b"SPID-1"),
                        dgi("a002", self.cert), dgi("a004", self.ica), dgi("a005", self.root)]

    def personalize(self, card, payload=None):
        st = Station(card, 0x01)
        st.open()
        # Blocks of at most 245 bytes, never two DGIs in one, numbered from 00.
        blocks = [item[i:i + 245] for item in payload or self.payload for i in range(0, len(item), 245)]
        for p2, block in enumerate(blocks):
            answer = st.send(st.wrapped(f"80e200{p2:02x}", block.hex()))
            if sw(answer) != "9000":
                return sw(answer)
        self.assertEqual(sw(st.send(st.wrapped(f"80e280{len(blocks):02x}"))), "9000")
        for data in ("0a0101", "0b0101"):
            self.assertEqual(sw(st.send("00db000003" + data)), "9000")
        self.assertEqual(sw(st.send(SELECT_PN)), "9000")
        return st

    def read(self, st, command):
        """GET DATA with the station's follow-ups: 61 xx -> GET RESPONSE, 6C xx -> resend."""
        answer = st.send(command)
        data, sends = answer[:-2], 1
        while answer[-2] in (0x61, 0x6C) and sends <= 32:
            if answer[-2] == 0x61:
                answer = st.send(GET_RESPONSE)
                data += answer[:-2]
            else:
                answer = st.send(command[:-2] + f"{answer[-1]:02x}")
                data = answer[:-2]
            sends += 1
        return data, sw(answer), sends

    def signature_verifies(self, answer):
        challenge = bytes(range(32))
        if answer[:4] != b"\x7c\x42\x82\x40" or len(answer) != 70:
            return False
        r, s = int.from_bytes(answer[4:36], "big"), int.from_bytes(answer[36:68], "big")
        try:
            self.key.public_key().verify(encode_dss_signature(r, s), challenge, ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            return False
        return True

    def test_delivered_objects_are_served_and_the_challenge_signed(self):
        card = Card({}, FOB)
        st = self.personalize(card)
        self.assertTrue(card.state()["private_key_loaded"])
        self.assertEqual(card.state()["post_settings"], {"0a": "01", "0b": "01"})
        for index, expected in ((1, self.cert), (2, self.ica), (3, self.root)):
            with self.subTest(index=index):
                data, word, sends = self.read(st, READ_CERT.format(index))
                self.assertEqual((data, word), (expected, "9000"))
                self.assertEqual(sends, 1 + (len(expected) - 1) // 256)
        self.assertEqual(st.send("00ca000a00"), FOB_DESN + b"\x90\x00")
        self.assertEqual(st.send("00ca000900"), b"SPID-1\x90\x00")
        self.assertTrue(self.signature_verifies(st.send("0087119e267c248120" + bytes(range(32)).hex() + "820000")))

    def test_small_responses_and_exact_le(self):
        # 100-byte responses chain in 61 xx steps; with exact_le a wrong Le is answered 6C xx.
        card = Card({"faults": {"max_response": 100, "exact_le": True}}, FOB)
        st = self.personalize(card)
        first = st.send(READ_CERT.format(1))
        self.assertEqual(first.hex(), "6c64")
        data, word, sends = self.read(st, READ_CERT.format(1))
        self.assertEqual((data, word, sends), (self.cert, "9000", 2 + (len(self.cert) - 1) // 100))
        self.assertEqual(st.send("00ca000900").hex(), "6c06")
        self.assertEqual(st.send("00ca000906"), b"SPID-1\x90\x00")
        # The signature answer is not held to the exact Le: the station sends Le 00 only.
        ga = st.send("0087119e267c248120" + bytes(range(32)).hex() + "820000")
        self.assertEqual(ga[:4].hex() + sw(ga), "7c4282409000")

    def test_endless_chaining_never_ends(self):
        card = Card({"faults": {"endless_chaining": True}}, FOB)
        st = self.personalize(card)
        data, word, sends = self.read(st, READ_CERT.format(1))
        self.assertEqual((word, sends), ("6110", 33))

    def test_signature_faults(self):
        ga = "0087119e267c248120" + bytes(range(32)).hex() + "820000"
        card = Card({}, FOB)
        st = self.personalize(card)
        card.set_faults({"bad_signature": True})
        answer = st.send(ga)
        self.assertEqual((sw(answer), answer[:4].hex()), ("9000", "7c428240"))
        self.assertFalse(self.signature_verifies(answer))
        card.set_faults({"der_signature": True})
        answer = st.send(ga)
        self.assertEqual((sw(answer), answer[2], answer[4]), ("9000", 0x82, 0x30))

    def test_validation_refusals(self):
        card = Card({}, FOB)
        st = Station(card, 0)
        st.send(SELECT_PN)
        rows = [
            ("certificate before personalization", READ_CERT.format(1), "6a82"),
            ("SPID before personalization", "00ca000900", "6a88"),
            ("signature without a key", "0087119e267c248120" + "00" * 32 + "820000", "6985"),
            ("GET RESPONSE with nothing waiting", GET_RESPONSE, "6985"),
            ("unknown certificate object", READ_CERT.format(4), "6a82"),
            ("read without Le", "00ca000a", "6700"),
            ("challenge of 31 bytes", "0087119e257c238120" + "00" * 31 + "820000", "6a80"),
            ("no 82 00 in the template", "0087119e247c228120" + "00" * 32 + "00", "6a80"),
            ("wrong algorithm", "0087079e267c248120" + "00" * 32 + "820000", "6a86"),
        ]
        for name, command, word in rows:
            with self.subTest(name):
                self.assertEqual(sw(st.send(command)), word)

    def test_key_wrapped_under_another_dek(self):
        # Refused at STORE DATA by a strict card; a lenient one keeps the DGI but cannot sign.
        scalar = self.key.private_numbers().private_value
        payload = [dgi("a003", signing.wrap_private_key(bytes(16), scalar))]
        strict = Card({"private_key_check": "refuse"}, FOB)
        self.assertEqual(self.personalize(strict, payload), "6a80")
        self.assertEqual(strict.state()["dgis"], {})
        lenient = Card({}, FOB)
        st = self.personalize(lenient, payload)
        self.assertEqual(list(lenient.state()["dgis"]), ["a003"])
        self.assertFalse(lenient.state()["private_key_loaded"])
        self.assertEqual(sw(st.send("0087119e267c248120" + "00" * 32 + "820000")), "6985")

    def test_post_personalization_commands_are_checked(self):
        card = Card({"lifecycle": "FACTORY"}, FOB)
        st = Station(card, 0)
        st.send(SELECT_PN)
        for name, command, word in [("unknown setting", "00db0000030c0101", "6a88"),
                                    ("length byte not 01", "00db0000030a0201", "6a80"),
                                    ("value 02", "00db0000030a0102", "6a80"),
                                    ("P2 01", "00db0001030a0101", "6a86")]:
            with self.subTest(name):
                self.assertEqual(sw(st.send(command)), word)
        self.assertEqual(card.state()["post_settings"], {})


class FaultKeys(unittest.TestCase):
    def test_status_word_keys_name_any_command(self):
        rows = [
            ("by INS", {"sw": {"e6": "6a84"}}, INSTALL_APPLET, "6a84"),
            ("by APDU prefix", {"sw": {"apdu:80ca00fe02df28": "6a88"}}, "80ca00fe02df2800", "6a88"),
            ("prefix leaves other commands", {"sw": {"apdu:80ca00fe02df28": "6a88"}},
             "80ca00fe05df2b0210c800", "9000"),
            ("by application", {"sw": {"isd/a4": "6999"}}, SELECT_ISD, "6999"),
            ("other application", {"sw": {"applet/a4": "6999"}}, SELECT_ISD, "9000"),
            ("by command number", {"sw": {"@1": "6f00"}}, SELECT_ISD, "6f00"),
            ("reader UID", {"sw": {"ffca": "6a81"}}, "ffca000000", "6a81"),
            ("GET DATA key leaves the UID", {"sw": {"ca": "6a81"}}, "ffca000000", "9000"),
            ("whole answer", {"answer": {"ca:0151": "0102039000"}}, "80ca015100", "9000"),
        ]
        for name, faults, command, word in rows:
            with self.subTest(name):
                card = Card({"faults": faults}, FOB)
                self.assertEqual(sw(Station(card, 0).send(command)), word)

    def test_answer_replaces_the_whole_response(self):
        # A short QZT answer with 90 00 (10 bytes), then the real one once answer_once is used.
        card = Card({"qzt_id": "0a5c", "faults": {"answer_once": {"apdu:80ca00fe02df28": "fe09df2806000000000a9000"}}}, FOB)
        st = Station(card, 0)
        st.send(SELECT_ISD)
        self.assertEqual(st.send("80ca00fe02df2800").hex(), "fe09df2806000000000a9000")
        self.assertEqual(st.send("80ca00fe02df2800").hex(), "fe09df2806000000000a5c9000")

    def test_sw_once_is_used_up_and_pull_on_takes_the_card(self):
        card = Card({"faults": {"sw_once": {"a4": "6a82"}, "pull_on": "e4"}}, FOB)
        st = Station(card, 0)
        self.assertEqual(card.state()["once_faults_left"], ["a4", "pull_on e4"])
        self.assertEqual(sw(st.send(SELECT_PN)), "6a82")
        self.assertEqual(sw(st.send(SELECT_PN)), "9000")
        st.send(SELECT_ISD)
        st.open(select=None)
        self.assertIsNone(st.send(DELETE_APPLET))
        self.assertEqual(card.log_entries()[-1]["note"], "pulled")
        self.assertEqual(card.state()["once_faults_left"], [])
        self.assertTrue(card.state()["applet_installed"])

    def test_bad_keys_are_refused(self):
        for faults in ({"sw": {"zz": "6a80"}}, {"sw": {"isd/@3": "6a80"}}, {"sw": {"apdu:8": "6a80"}},
                       {"sw": {"e2": "6a8"}}, {"answer": {"e2": "90"}}, {"pull_on": 5}, {"exact_le": "yes"}, {"max_response": 0}):
            with self.subTest(faults):
                with self.assertRaises(CardError):
                    Card({"faults": faults}, FOB)


if __name__ == "__main__":
    unittest.main()
