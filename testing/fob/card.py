"""The simulated key fob: card state, command table, SCP03 card side and fault switches.

A card is driven by `Card.process(apdu_bytes)` (one command in, one answer out) and by
`Card.reset()`; the vpcd link in fobd.py does the I/O. Everything the card received and
answered is kept in its log.
"""

import os
import threading

import scp03

ISD_AID = bytes.fromhex("a000000151000000")
APPLET_RID = bytes.fromhex("f000000421")
APPLET_AID = bytes.fromhex("f0000004215a5452")
PACKAGE_AID = bytes.fromhex("a00000039654530000000106000000")
MODULE_AID = bytes.fromhex("a0000003965453000000010600000101")

# Personalization data groups the applet accepts.
KNOWN_DGIS = {0xA001, 0xA002, 0xA003, 0xA004, 0xA005, 0xA006}

GET_CONFIG_DATA = bytes.fromhex("df2b0210c8")
SET_CONFIG_PREFIX = bytes.fromhex("df2b0510c802")
QZT_REQUEST_DATA = bytes.fromhex("df28")
POWER_SAVING_BIT = 0x0002

LIFECYCLE_INITIAL = "SELECTABLE"
LIFECYCLE_FACTORY = "FACTORY"

SCP_PROTOCOL = 0x03
SCP_PARAMETER = 0x70

# A contactless ISO 14443-4 card without historical bytes, T=1.
DEFAULT_ATR = "3b80800101"

SW_OK = b"\x90\x00"
SW_AUTH_FAILED = b"\x63\x00"
SW_WRONG_LENGTH = b"\x67\x00"
SW_SECURITY = b"\x69\x82"
SW_CONDITIONS = b"\x69\x85"
SW_WRONG_DATA = b"\x6a\x80"
SW_FUNC_NOT_SUPPORTED = b"\x6a\x81"
SW_NOT_FOUND = b"\x6a\x82"
SW_WRONG_P1P2 = b"\x6a\x86"
SW_REF_NOT_FOUND = b"\x6a\x88"
SW_INS = b"\x6d\x00"
SW_CLA = b"\x6e\x00"

FAULT_KEYS = {
    "sw", "pull_at", "delay_ms", "bad_card_cryptogram", "power_saving_on", "short_response",
    "silent_at", "config_write_ignored", "config_needs_mac",
}


class CardError(ValueError):
    """Bad card description or fault switches given through the control socket."""


def _hex(value, name, length=None):
    if not isinstance(value, str):
        raise CardError(f"{name} must be a hex string")
    try:
        raw = bytes.fromhex(value)
    except ValueError:
        raise CardError(f"{name} is not valid hex: {value!r}") from None
    if length is not None and len(raw) != length:
        raise CardError(f"{name} must be {length} bytes, got {len(raw)}")
    return raw


class Faults:
    def __init__(self, spec=None):
        spec = spec or {}
        if not isinstance(spec, dict):
            raise CardError("faults must be an object")
        unknown = set(spec) - FAULT_KEYS
        if unknown:
            raise CardError(f"unknown fault switch: {sorted(unknown)[0]}")
        self.sw = {}
        for key, value in (spec.get("sw") or {}).items():
            self.sw[str(key).lower()] = _hex(value, f"faults.sw[{key}]", 2)
        self.pull_at = self._count(spec, "pull_at")
        self.silent_at = self._count(spec, "silent_at")
        self.delay_ms = self._count(spec, "delay_ms") or 0
        self.bad_card_cryptogram = bool(spec.get("bad_card_cryptogram", False))
        self.power_saving_on = bool(spec.get("power_saving_on", False))
        self.short_response = bool(spec.get("short_response", False))
        self.config_write_ignored = bool(spec.get("config_write_ignored", False))
        self.config_needs_mac = bool(spec.get("config_needs_mac", False))
        self.spec = spec

    @staticmethod
    def _count(spec, key):
        value = spec.get(key)
        if value is None:
            return None
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise CardError(f"faults.{key} must be a non-negative integer")
        return value

    def status_for(self, *keys):
        for key in keys:
            if key in self.sw:
                return self.sw[key]
        return None


class Session:
    def __init__(self, s_enc, s_mac, s_rmac, level, chaining):
        self.s_enc = s_enc
        self.s_mac = s_mac
        self.s_rmac = s_rmac
        self.level = level
        self.chaining = chaining
        self.counter = 0


class Command:
    """A parsed command APDU (short or extended form)."""

    def __init__(self, raw: bytes):
        if len(raw) < 4:
            raise ValueError("shorter than a header")
        self.cla, self.ins, self.p1, self.p2 = raw[0], raw[1], raw[2], raw[3]
        self.data = b""
        self.le = None
        body = raw[4:]
        if not body:
            return
        if len(body) == 1:
            self.le = body[0]
            return
        if body[0] == 0 and len(body) >= 3:
            n = int.from_bytes(body[1:3], "big")
            if len(body) == 3:
                self.le = n
                return
            rest = body[3:]
            if len(rest) == n:
                self.data = rest
            elif len(rest) == n + 2:
                self.data, self.le = rest[:n], int.from_bytes(rest[n:], "big")
            else:
                raise ValueError("extended length does not match")
            return
        n = body[0]
        rest = body[1:]
        if len(rest) == n:
            self.data = rest
        elif len(rest) == n + 1:
            self.data, self.le = rest[:n], rest[n]
        else:
            raise ValueError("Lc does not match the data")

    @property
    def p1p2(self):
        return (self.p1 << 8) | self.p2

    def encode(self):
        out = bytes([self.cla, self.ins, self.p1, self.p2])
        if self.data:
            out += bytes([len(self.data)]) + self.data if len(self.data) < 256 else (
                b"\x00" + len(self.data).to_bytes(2, "big") + self.data)
        if self.le is not None:
            out += bytes([self.le & 0xFF])
        return out


def _cla_class(cla):
    """'iso' for 00/04, 'gp' for 80/84 (logical channel bits ignored), 'reader' for FF."""
    if cla == 0xFF:
        return "reader"
    if cla & 0xF0 == 0x00:
        return "iso"
    if cla & 0xF0 == 0x80:
        return "gp"
    return None


class Card:
    def __init__(self, description: dict, fob_entry: dict | None):
        base = dict(fob_entry or {})
        desc = dict(description)
        faults = desc.pop("faults", None)
        desc.pop("fob", None)
        merged = {**base, **desc}
        if "static_keys" in desc and isinstance(desc["static_keys"], dict):
            merged["static_keys"] = {**(base.get("static_keys") or {}), **desc["static_keys"]}
        keys = merged.get("static_keys") or {}
        for needed in ("enc", "mac", "dek"):
            if needed not in keys:
                raise CardError(f"card has no static key {needed!r} (name a fob or give static_keys)")
        self.name = merged.get("name", "")
        self.uid = _hex(merged.get("uid", "04000000000000"), "uid")
        self.atr = _hex(merged.get("atr", DEFAULT_ATR), "atr")
        if not self.atr:
            raise CardError("atr must not be empty")
        self.k_enc = _hex(keys["enc"], "static_keys.enc", 16)
        self.k_mac = _hex(keys["mac"], "static_keys.mac", 16)
        self.k_dek = _hex(keys["dek"], "static_keys.dek", 16)
        self.key_version = _hex(merged.get("key_version", "30"), "key_version", 1)[0]
        self.kdd = _hex(merged.get("key_diversification_data", "00" * 10),
                        "key_diversification_data", 10)
        self.qzt_id = _hex(merged.get("qzt_id", "ffff"), "qzt_id", 2)
        self.chip_id = _hex(merged.get("chip_id", (self.uid + bytes(10))[:10].hex()), "chip_id")
        self.config_word = int.from_bytes(_hex(merged.get("config_word", "0000"), "config_word", 2),
                                          "big")
        self.lifecycle = str(merged.get("lifecycle", LIFECYCLE_INITIAL))
        self.applet_installed = bool(merged.get("applet_installed", True))
        self.faults = Faults(faults)
        if self.faults.power_saving_on:
            self.config_word |= POWER_SAVING_BIT
        self.sequence_counter = int(merged.get("sequence_counter", 0))
        self.dgis = {}
        self.post_commands = []
        self.factory_p2 = None
        self.lock = threading.RLock()
        self.log = []
        self.count = 0
        self._reset_volatile()

    # ---- life of the card -------------------------------------------------------------------

    def _reset_volatile(self):
        self.selected = ""
        self.session = None
        self.pending = None  # (host challenge, card challenge, S-ENC, S-MAC, S-RMAC) after INITIALIZE UPDATE
        self._reset_store()

    def _reset_store(self):
        self.next_p2 = 0
        self.dgi_buffer = b""
        self.dgi_current = None

    def reset(self):
        """Power cycle or warm reset: RAM state (session, selection) is gone."""
        with self.lock:
            self._reset_volatile()

    def set_faults(self, spec):
        faults = Faults(spec)
        with self.lock:
            self.faults = faults

    def clear_log(self):
        with self.lock:
            self.log = []

    def log_entries(self):
        with self.lock:
            return [dict(e) for e in self.log]

    def state(self):
        with self.lock:
            return {
                "name": self.name,
                "uid": self.uid.hex(),
                "lifecycle": self.lifecycle,
                "config_word": f"{self.config_word:04x}",
                "dgis": {f"{tag:04x}": value.hex() for tag, value in self.dgis.items()},
                "dgi_order": [f"{tag:04x}" for tag in self.dgis],
                "selected": {"isd": ISD_AID.hex(), "applet": APPLET_AID.hex()}.get(self.selected, ""),
                "secure_channel": self.session is not None,
                "security_level": self.session.level if self.session else 0,
                "store_data_next_p2": self.next_p2,
                "store_data_pending": self.dgi_buffer.hex(),
                "factory_p2": self.factory_p2,
                "post_commands": list(self.post_commands),
                "applet_installed": self.applet_installed,
                "sequence_counter": self.sequence_counter,
                "commands": self.count,
            }

    # ---- one command ------------------------------------------------------------------------

    def process(self, raw: bytes):
        """Returns (answer bytes or None when the card is pulled, delay in seconds)."""
        with self.lock:
            self.count += 1
            n = self.count
            entry = {"n": n, "cmd": raw.hex(), "plain": "", "rsp": "", "note": ""}
            self.log.append(entry)
            faults = self.faults
            if faults.pull_at is not None and n == faults.pull_at:
                entry["note"] = "pulled"
                return None, 0.0
            if faults.silent_at is not None and n == faults.silent_at:
                entry["note"] = "silent"
                return b"", faults.delay_ms / 1000.0
            rsp = self._answer(raw, entry)
            if faults.short_response:
                rsp = rsp[:1]
                entry["note"] = (entry["note"] + " short").strip()
            entry["rsp"] = rsp.hex()
            return rsp, faults.delay_ms / 1000.0

    def _answer(self, raw, entry):
        try:
            cmd = Command(raw)
        except ValueError as err:
            entry["note"] = f"malformed: {err}"
            return SW_WRONG_LENGTH
        cls = _cla_class(cmd.cla)
        if cls is None:
            return SW_CLA
        if cls == "reader":
            return self._reader_command(cmd)
        if cmd.ins == 0x82 and cls == "gp":
            return self._external_authenticate(cmd, entry)
        if cmd.ins != 0x82:
            self.pending = None
        if cmd.cla & 0x04:
            cmd = self._unwrap(cmd, entry)
            if cmd is None:
                return SW_SECURITY
            entry["plain"] = cmd.encode().hex()
        handler = self._lookup(cls, cmd)
        if handler is None:
            return SW_INS
        fault = self._fault_for(cmd)
        if fault is not None:
            entry["note"] = (entry["note"] + " fault").strip()
            return fault
        return handler(self, cmd, entry)

    def _lookup(self, cls, cmd):
        app = self.selected or "isd"  # the issuer security domain answers when nothing is selected
        for key in ((app, cls, cmd.ins, cmd.p1p2), (app, cls, cmd.ins),
                    ("any", cls, cmd.ins, cmd.p1p2), ("any", cls, cmd.ins)):
            if key in COMMANDS:
                return COMMANDS[key]
        return None

    def _fault_for(self, cmd):
        ins = f"{cmd.ins:02x}"
        faults = self.faults
        if cmd.ins == 0xCA:
            return faults.status_for(f"ca:{cmd.p2:02x}", f"ca:{cmd.p1p2:04x}", ins)
        if cmd.ins == 0xE2:
            keys = []
            if cmd.p1 & 0x80 and not cmd.data:
                keys.append("e2:80")
            elif cmd.p1 & 0x08:
                keys.append("e2:88")
            else:
                keys += [f"e2:{tag:04x}" for tag in self._dgis_touched(cmd.data)]
            return faults.status_for(*keys, ins)
        return faults.status_for(ins)

    # ---- secure messaging -------------------------------------------------------------------

    def _drop_session(self, entry, why):
        self.session = None
        self._reset_store()
        entry["note"] = (entry["note"] + f" {why}; session dropped").strip()

    def _unwrap(self, cmd, entry):
        """Checks the C-MAC (and decrypts at level 3); None when the command must be refused."""
        session = self.session
        if session is None or not session.level & 0x01:
            entry["note"] = "secured command without a C-MAC session"
            return None
        if len(cmd.data) < 8:
            self._drop_session(entry, "no room for a C-MAC")
            return None
        body, mac = cmd.data[:-8], cmd.data[-8:]
        header = bytes([cmd.cla, cmd.ins, cmd.p1, cmd.p2])
        full = scp03.command_mac(session.s_mac, session.chaining, header, body)
        if not scp03.equal(full[:8], mac):
            self._drop_session(entry, "bad C-MAC")
            return None
        session.chaining = full
        plain = Command(header)
        plain.le = cmd.le
        if session.level & 0x02 and body:
            session.counter += 1
            if len(body) % 16:
                self._drop_session(entry, "encrypted data not a block multiple")
                return None
            decrypted = scp03.aes_cbc_decrypt(session.s_enc, scp03.icv(session.s_enc, session.counter), body)
            unpadded = scp03.unpad_m2(decrypted)
            if unpadded is None:
                self._drop_session(entry, "bad padding")
                return None
            body = unpadded
        plain.data = body
        entry["note"] = "mac ok"
        return plain

    # ---- handlers ---------------------------------------------------------------------------

    def _reader_command(self, cmd):
        if cmd.ins == 0xCA and cmd.p1 == 0x00 and cmd.p2 == 0x00:
            fault = self.faults.status_for("ffca")
            if fault is not None:
                return fault
            return self.uid + SW_OK
        return SW_FUNC_NOT_SUPPORTED

    def _select(self, cmd, entry):
        if cmd.p1 != 0x04 or cmd.p2 not in (0x00, 0x0C):
            return SW_WRONG_P1P2
        aid = cmd.data
        if not aid or ISD_AID.startswith(aid):
            target, full = "isd", ISD_AID
        elif self.applet_installed and APPLET_AID.startswith(aid) and len(aid) >= 5:
            target, full = "applet", APPLET_AID
        else:
            return SW_NOT_FOUND
        self.selected = target
        self.session = None
        self._reset_store()
        if cmd.p2 == 0x0C:
            return SW_OK
        fci = b"\x84" + bytes([len(full)]) + full
        return b"\x6f" + bytes([len(fci)]) + fci + SW_OK

    def _initialize_update(self, cmd, entry):
        if cmd.cla & 0x04:
            return SW_CLA
        if len(cmd.data) != 8:
            return SW_WRONG_LENGTH
        if cmd.p1 not in (0x00, self.key_version):
            return SW_REF_NOT_FOUND
        if cmd.p2 != 0x00:
            return SW_WRONG_P1P2
        self.session = None
        self._reset_store()
        host_challenge = cmd.data
        card_challenge = os.urandom(8)
        s_enc, s_mac, s_rmac = scp03.session_keys(self.k_enc, self.k_mac, host_challenge, card_challenge)
        cryptogram = scp03.card_cryptogram(s_mac, host_challenge, card_challenge)
        if self.faults.bad_card_cryptogram:
            cryptogram = bytes(b ^ 0xFF for b in cryptogram)
            entry["note"] = "bad card cryptogram sent"
        self.sequence_counter = (self.sequence_counter + 1) & 0xFFFFFF
        self.pending = (host_challenge, card_challenge, s_enc, s_mac, s_rmac)
        return (self.kdd + bytes([self.key_version, SCP_PROTOCOL, SCP_PARAMETER]) + card_challenge
                + cryptogram + self.sequence_counter.to_bytes(3, "big") + SW_OK)

    def _external_authenticate(self, cmd, entry):
        pending, self.pending = self.pending, None
        fault = self.faults.status_for("82")
        if fault is not None:
            entry["note"] = "fault"
            return fault
        if pending is None:
            entry["note"] = "no INITIALIZE UPDATE before"
            return SW_CONDITIONS
        if not cmd.cla & 0x04:
            entry["note"] = "EXTERNAL AUTHENTICATE without C-MAC"
            return SW_SECURITY
        if len(cmd.data) != 16:
            return SW_WRONG_LENGTH
        host_challenge, card_challenge, s_enc, s_mac, s_rmac = pending
        body, mac = cmd.data[:8], cmd.data[8:]
        header = bytes([cmd.cla, cmd.ins, cmd.p1, cmd.p2])
        full = scp03.command_mac(s_mac, scp03.ZERO16, header, body)
        expected = scp03.host_cryptogram(s_mac, host_challenge, card_challenge)
        mac_ok = scp03.equal(full[:8], mac)
        cryptogram_ok = scp03.equal(body, expected)
        entry["plain"] = Command(header + bytes([8]) + body).encode().hex()
        if not (mac_ok and cryptogram_ok):
            entry["note"] = "host cryptogram wrong" if not cryptogram_ok else "bad C-MAC"
            return SW_AUTH_FAILED
        if cmd.p1 not in (0x00, 0x01, 0x03):
            entry["note"] = "security level not supported"
            return SW_WRONG_P1P2
        self.session = Session(s_enc, s_mac, s_rmac, cmd.p1, full)
        self._reset_store()
        entry["note"] = f"session open, level {cmd.p1}"
        return SW_OK

    def _get_config(self, cmd, entry):
        if self.faults.config_needs_mac and not cmd.cla & 0x04:
            return SW_SECURITY
        if cmd.data != GET_CONFIG_DATA:
            return SW_REF_NOT_FOUND
        return bytes.fromhex("fe05df2b02") + self.config_word.to_bytes(2, "big") + SW_OK

    def _isd_get_data_fe(self, cmd, entry):
        if cmd.data == QZT_REQUEST_DATA:
            return bytes.fromhex("fe09df280600000000") + self.qzt_id + SW_OK
        # The configuration word is the card's, so the issuer domain serves it too.
        return self._get_config(cmd, entry)

    def _isd_store_data(self, cmd, entry):
        # Only the configuration word can be written through the issuer domain.
        if cmd.p1 & 0x08:
            return self._set_config(cmd, entry)
        return SW_CONDITIONS

    def _isd_chip_id(self, cmd, entry):
        return self.chip_id + SW_OK

    def _store_data(self, cmd, entry):
        if cmd.p1 & 0x08:
            return self._set_config(cmd, entry)
        if cmd.p1 not in (0x00, 0x80):
            return SW_WRONG_P1P2
        if not cmd.cla & 0x04:
            entry["note"] = "STORE DATA without secure messaging"
            return SW_SECURITY
        if self.lifecycle == LIFECYCLE_FACTORY:
            entry["note"] = "already FACTORY"
            return SW_CONDITIONS
        if cmd.p2 != self.next_p2:
            entry["note"] = f"block number {cmd.p2:02x}, expected {self.next_p2:02x}"
            return SW_WRONG_P1P2
        buffer = self.dgi_buffer + cmd.data
        complete = []
        while True:
            parsed = _split_dgi(buffer)
            if parsed is None:
                break
            tag, value, rest = parsed
            complete.append((tag, value))
            buffer = rest
        pending_tag = _dgi_tag(buffer)
        for tag in [t for t, _ in complete] + ([pending_tag] if pending_tag is not None else []):
            if tag not in KNOWN_DGIS:
                entry["note"] = f"unknown DGI {tag:04x}"
                return SW_REF_NOT_FOUND
        last = bool(cmd.p1 & 0x80)
        if last and buffer:
            entry["note"] = "last block ends inside a DGI"
            return SW_WRONG_DATA
        for tag, value in complete:
            self.dgis[tag] = value
        self.dgi_buffer = buffer
        self.next_p2 = (cmd.p2 + 1) & 0xFF
        notes = [f"DGI {tag:04x} {len(value)} bytes" for tag, value in complete]
        if last:
            self.lifecycle = LIFECYCLE_FACTORY
            self.factory_p2 = cmd.p2
            notes.append("life cycle FACTORY")
        if notes:
            entry["note"] = (entry["note"] + " " + ", ".join(notes)).strip()
        return SW_OK

    def _dgis_touched(self, data):
        buffer = self.dgi_buffer + data
        tags = []
        current = _dgi_tag(self.dgi_buffer)
        if current is not None:
            tags.append(current)
        while True:
            parsed = _split_dgi(buffer)
            if parsed is None:
                break
            tag, _, buffer = parsed
            if tag not in tags:
                tags.append(tag)
        tag = _dgi_tag(buffer)
        if tag is not None and tag not in tags:
            tags.append(tag)
        return tags

    def _set_config(self, cmd, entry):
        if self.faults.config_needs_mac and not cmd.cla & 0x04:
            return SW_SECURITY
        if cmd.p1 != 0x88 or cmd.p2 != 0x00:
            return SW_WRONG_P1P2
        if len(cmd.data) != 8 or not cmd.data.startswith(SET_CONFIG_PREFIX):
            entry["note"] = "not a configuration-word SET"
            return SW_WRONG_DATA
        word = int.from_bytes(cmd.data[6:8], "big")
        if self.faults.config_write_ignored:
            entry["note"] = f"config word 0x{word:04X} not written (fault)"
            return SW_OK
        self.config_word = word
        entry["note"] = (entry["note"] + f" config word 0x{word:04X}").strip()
        return SW_OK

    def _post_personalization(self, cmd, entry):
        if cmd.p1 != 0x00 or cmd.p2 != 0x00:
            return SW_WRONG_P1P2
        if len(cmd.data) != 3 or cmd.data[1] != 0x01:
            return SW_WRONG_DATA
        if self.lifecycle != LIFECYCLE_FACTORY:
            entry["note"] = "post-personalization before FACTORY"
            return SW_CONDITIONS
        self.post_commands.append(cmd.encode().hex())
        return SW_OK


def _dgi_tag(buffer):
    return int.from_bytes(buffer[:2], "big") if len(buffer) >= 2 else None


def _split_dgi(buffer):
    """(tag, value, rest) for the first complete DGI of the buffer, else None."""
    if len(buffer) < 3:
        return None
    tag = int.from_bytes(buffer[:2], "big")
    if buffer[2] < 0xFF:
        length, start = buffer[2], 3
    else:
        if len(buffer) < 5:
            return None
        length, start = int.from_bytes(buffer[3:5], "big"), 5
    if len(buffer) < start + length:
        return None
    return tag, buffer[start:start + length], buffer[start + length:]


# The command table: (application, CLA class, INS[, P1P2]) -> handler. "any" answers whichever
# application is selected. Card content management and the applet's read commands go here too.
COMMANDS = {
    ("any", "iso", 0xA4): Card._select,
    ("any", "gp", 0x50): Card._initialize_update,
    ("isd", "gp", 0xCA, 0x00FE): Card._isd_get_data_fe,
    ("isd", "gp", 0xCA, 0x0151): Card._isd_chip_id,
    ("isd", "gp", 0xE2): Card._isd_store_data,
    ("applet", "gp", 0xCA, 0x00FE): Card._get_config,
    ("applet", "gp", 0xE2): Card._store_data,
    ("applet", "iso", 0xDB): Card._post_personalization,
}
