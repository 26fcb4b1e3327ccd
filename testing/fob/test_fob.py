"""Self-check of the simulated fob: its AES-CMAC against NIST SP 800-38B, and its card side
driven by a scripted station (no pcscd needed)."""

import unittest

import scp03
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

    def __init__(self, card, level):
        self.card = card
        self.level = level
        self.counter = 0

    def send(self, hexstr):
        answer, _ = self.card.process(bytes.fromhex(hexstr) if isinstance(hexstr, str) else hexstr)
        return answer

    def open(self, select="00a4040005f00000042100"):
        assert self.send(select)[-2:] == b"\x90\x00"
        host = bytes(range(8))
        iu = self.send("8050000008" + host.hex() + "00")
        assert iu[-2:] == b"\x90\x00" and len(iu) == 34, iu.hex()
        card_challenge, cryptogram = iu[13:21], iu[21:29]
        keys = FOB["static_keys"]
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


if __name__ == "__main__":
    unittest.main()
