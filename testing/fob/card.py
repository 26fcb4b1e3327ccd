"""The simulated key fob: card state, command table, SCP03 card side and fault switches.

A card is driven by `Card.process(apdu_bytes)` (one command in, one answer out) and by
`Card.reset()`; the vpcd link in fobd.py does the I/O. Everything the card received and
answered is kept in its log.
"""

import os
import re
import threading

import scp03
import signing

ISD_AID = bytes.fromhex("a000000151000000")
APPLET_RID = bytes.fromhex("f000000421")
APPLET_AID = bytes.fromhex("f0000004215a5452")
PACKAGE_AID = bytes.fromhex("a00000039654530000000106000000")
MODULE_AID = bytes.fromhex("a0000003965453000000010600000101")

# Personalization data groups the applet accepts.
DGI_SPID = 0xA001
DGI_DEVICE_CERT = 0xA002
DGI_PRIVATE_KEY = 0xA003
DGI_ICA_CERT = 0xA004
DGI_ROOT_CERT = 0xA005
DGI_IRK = 0xA006
KNOWN_DGIS = {DGI_SPID, DGI_DEVICE_CERT, DGI_PRIVATE_KEY, DGI_ICA_CERT, DGI_ROOT_CERT, DGI_IRK}

# Certificate objects of the applet (GET DATA 00 CB 3F FF, tag list 5C 03 5F C1 xx) and the DGI
# whose value each serves.
CERT_OBJECTS = {0x01: DGI_DEVICE_CERT, 0x02: DGI_ICA_CERT, 0x03: DGI_ROOT_CERT}
# Data objects of the applet (GET DATA 00 CA 00 P2).
DATA_OBJECT_SPID = 0x09
DATA_OBJECT_DESN = 0x0A

# Post-personalization settings (00 DB 00 00, data tag 01 value).
POST_SETTINGS = {0x0A, 0x0B}

# GlobalPlatform life-cycle bytes shown by GET STATUS.
GP_ISD_SECURED = 0x0F
GP_APP_SELECTABLE = 0x07
GP_APP_PERSONALIZED = 0x0F
GP_ELF_LOADED = 0x01
ISD_PRIVILEGES = bytes.fromhex("9efe80")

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
SW_MORE = 0x61
SW_WRONG_LE = 0x6C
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
    "sw", "sw_once", "answer", "answer_once", "pull_at", "pull_on", "delay_ms", "bad_card_cryptogram", "power_saving_on",
    "short_response", "silent_at", "config_write_ignored", "config_needs_mac", "bad_signature",
    "der_signature", "max_response", "exact_le", "endless_chaining",
}

_APP_QUALIFIERS = ("isd/", "applet/")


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
    """The fault switches of one card. Status-word keys (see `Card._fault_keys`) are checked
    from the most specific form to the INS alone."""

    def __init__(self, spec=None):
        spec = spec or {}
        if not isinstance(spec, dict):
            raise CardError("faults must be an object")
        unknown = set(spec) - FAULT_KEYS
        if unknown:
            raise CardError(f"unknown fault switch: {sorted(unknown)[0]}")
        self.sw = self._sw_table(spec, "sw")
        self.sw_once = self._sw_table(spec, "sw_once")
        self.answer = self._sw_table(spec, "answer", None)
        self.answer_once = self._sw_table(spec, "answer_once", None)
        self.pull_at = self._count(spec, "pull_at")
        self.pull_on = spec.get("pull_on")
        if self.pull_on is not None:
            if not isinstance(self.pull_on, str) or not self.pull_on:
                raise CardError("faults.pull_on must be a command key")
            self.pull_on = _check_key(self.pull_on.lower(), "faults.pull_on")
        self.silent_at = self._count(spec, "silent_at")
        self.delay_ms = self._count(spec, "delay_ms") or 0
        self.max_response = self._count(spec, "max_response")
        if self.max_response is not None and not 1 <= self.max_response <= 256:
            raise CardError("faults.max_response must be from 1 to 256")
        for flag in ("bad_card_cryptogram", "power_saving_on", "short_response",
                     "config_write_ignored", "config_needs_mac", "bad_signature", "der_signature",
                     "exact_le", "endless_chaining"):
            value = spec.get(flag, False)
            if not isinstance(value, bool):
                raise CardError(f"faults.{flag} must be true or false")
            setattr(self, flag, value)
        self.spec = spec

    @staticmethod
    def _sw_table(spec, name, length=2):
        """Key -> answer bytes: a status word (length 2), or any answer of data + SW."""
        table = spec.get(name) or {}
        if not isinstance(table, dict):
            raise CardError(f"faults.{name} must be an object")
        out = {}
        for key, value in table.items():
            key = _check_key(str(key).lower(), f"faults.{name}")
            out[key] = _hex(value, f"faults.{name}[{key}]", length)
            if len(out[key]) < 2:
                raise CardError(f"faults.{name}[{key}] must end with a status word")
        return out

    def tables(self):
        return (self.sw_once, self.sw, self.answer_once, self.answer)

    @staticmethod
    def _count(spec, key):
        value = spec.get(key)
        if value is None:
            return None
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise CardError(f"faults.{key} must be a non-negative integer")
        return value

    def response_for(self, keys):
        """The answer of the first matching key; a `sw_once` or `answer_once` entry is used up."""
        for key in keys:
            for table in self.tables():
                if key in table:
                    return table.pop(key) if table is self.sw_once or table is self.answer_once else table[key]
        return None


def _check_key(key, name):
    """A status-word key: [isd/|applet/] then INS, INS:P2, INS:P1P2, a named key, apdu:HEX or @N."""
    rest = key
    for qualifier in _APP_QUALIFIERS:
        if rest.startswith(qualifier):
            rest = rest[len(qualifier):]
            break
    if rest.startswith("@"):
        if not rest[1:].isdigit() or rest != key:
            raise CardError(f"{name}: bad key {key!r} (@N takes no qualifier)")
        return key
    if rest.startswith("apdu:"):
        body = rest[5:]
        if not body or len(body) % 2 or not re.fullmatch(r"[0-9a-f]+", body):
            raise CardError(f"{name}: bad key {key!r} (apdu: takes a hex prefix)")
        return key
    if not re.fullmatch(r"[0-9a-f]{2}(:[0-9a-f]{2}|:[0-9a-f]{4})?|ffca", rest):
        raise CardError(f"{name}: bad key {key!r}")
    return key


class Session:
    def __init__(self, s_enc, s_mac, s_rmac, level, chaining, application):
        self.application = application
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


def _keys(value, name):
    if not isinstance(value, dict):
        raise CardError(f"{name} must be an object with enc, mac, dek")
    for needed in ("enc", "mac", "dek"):
        if needed not in value:
            raise CardError(f"card has no {name} key {needed!r} (name a fob or give {name})")
    return tuple(_hex(value[k], f"{name}.{k}", 16) for k in ("enc", "mac", "dek"))


def _flag(merged, key, default):
    value = merged.get(key, default)
    if not isinstance(value, bool):
        raise CardError(f"{key} must be true or false")
    return value


class Card:
    def __init__(self, description: dict, fob_entry: dict | None):
        base = dict(fob_entry or {})
        desc = dict(description)
        faults = desc.pop("faults", None)
        desc.pop("fob", None)
        merged = {**base, **desc}
        for group in ("static_keys", "isd_keys"):
            if group in desc and isinstance(desc[group], dict):
                merged[group] = {**(base.get(group) or {}), **desc[group]}
        self.name = merged.get("name", "")
        self.uid = _hex(merged.get("uid", "04000000000000"), "uid")
        self.atr = _hex(merged.get("atr", DEFAULT_ATR), "atr")
        if not self.atr:
            raise CardError("atr must not be empty")
        # The applet's keys, and the issuer domain's (the same unless the card says otherwise).
        self.k_enc, self.k_mac, self.k_dek = _keys(merged.get("static_keys") or {}, "static_keys")
        self.isd_enc, self.isd_mac, self.isd_dek = _keys(
            merged.get("isd_keys") or merged.get("static_keys") or {}, "isd_keys")
        self.key_version = _hex(merged.get("key_version", "30"), "key_version", 1)[0]
        self.kdd = _hex(merged.get("key_diversification_data", "00" * 10),
                        "key_diversification_data", 10)
        self.qzt_id = _hex(merged.get("qzt_id", "ffff"), "qzt_id", 2)
        self.chip_id = _hex(merged.get("chip_id", (self.uid + bytes(10))[:10].hex()), "chip_id")
        if "desn_hex" in merged:
            self.desn = _hex(merged["desn_hex"], "desn_hex")
        else:
            desn = merged.get("desn", f"DESN{self.chip_id.hex()[:12].upper()}")
            if not isinstance(desn, str):
                raise CardError("desn must be a text")
            self.desn = desn.encode("utf-8")
        self.config_word = int.from_bytes(_hex(merged.get("config_word", "0000"), "config_word", 2),
                                          "big")
        # What STORE DATA does with a DGI A0 03 that does not unwrap to a private key: "refuse"
        # answers 6A 80; "accept" stores it, loads no key, and GENERAL AUTHENTICATE gets 69 85.
        self.private_key_check = merged.get("private_key_check", "accept")
        if self.private_key_check not in ("accept", "refuse"):
            raise CardError("private_key_check must be accept or refuse")
        self.package_present = _flag(merged, "package_present", True)
        self.applet_installed = _flag(merged, "applet_installed", self.package_present)
        if self.applet_installed and not self.package_present:
            raise CardError("applet_installed needs package_present")
        self.faults = Faults(faults)
        if self.faults.power_saving_on:
            self.config_word |= POWER_SAVING_BIT
        self.sequence_counter = int(merged.get("sequence_counter", 0))
        self.applet_installs = 0
        self.applet_deletes = 0
        self._fresh_instance()
        lifecycle = str(merged.get("lifecycle", LIFECYCLE_INITIAL))
        if lifecycle not in (LIFECYCLE_INITIAL, LIFECYCLE_FACTORY):
            raise CardError(f"lifecycle must be {LIFECYCLE_INITIAL} or {LIFECYCLE_FACTORY}")
        self.lifecycle = lifecycle
        self.lock = threading.RLock()
        self.log = []
        self.count = 0
        self._reset_volatile()

    # ---- life of the card -------------------------------------------------------------------

    def _fresh_instance(self):
        """What a newly installed applet instance holds: nothing personalized."""
        self.lifecycle = LIFECYCLE_INITIAL
        self.dgis = {}
        self.private_key = None
        self.post_commands = []
        self.post_settings = {}
        self.factory_p2 = None
        self.privileges = b"\x04"
        self.install_parameters = b""

    def _reset_volatile(self):
        self.selected = ""
        self.session = None
        self.pending = None  # (host challenge, card challenge, S-ENC, S-MAC, S-RMAC) after INITIALIZE UPDATE
        self.response_rest = None  # what GET RESPONSE may still fetch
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
                "chip_id": self.chip_id.hex(),
                "lifecycle": self.lifecycle,
                "config_word": f"{self.config_word:04x}",
                "dgis": {f"{tag:04x}": value.hex() for tag, value in self.dgis.items()},
                "dgi_order": [f"{tag:04x}" for tag in self.dgis],
                "private_key_loaded": self.private_key is not None,
                "private_key_check": self.private_key_check,
                "selected": {"isd": ISD_AID.hex(), "applet": APPLET_AID.hex()}.get(self.selected, ""),
                "secure_channel": self.session is not None,
                "security_level": self.session.level if self.session else 0,
                "session_application": self.session.application if self.session else "",
                "store_data_next_p2": self.next_p2,
                "store_data_pending": self.dgi_buffer.hex(),
                "factory_p2": self.factory_p2,
                "post_commands": list(self.post_commands),
                "post_settings": {f"{tag:02x}": f"{value:02x}" for tag, value in self.post_settings.items()},
                "applet_installed": self.applet_installed,
                "package_present": self.package_present,
                "applet_installs": self.applet_installs,
                "applet_deletes": self.applet_deletes,
                "applet_privileges": self.privileges.hex() if self.applet_installed else "",
                "install_parameters": self.install_parameters.hex() if self.applet_installed else "",
                "response_pending": len(self.response_rest) if self.response_rest is not None else 0,
                "sequence_counter": self.sequence_counter,
                "once_faults_left": sorted(list(self.faults.sw_once) + list(self.faults.answer_once)
                                           + ([f"pull_on {self.faults.pull_on}"] if self.faults.pull_on else [])),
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
            if faults.pull_on is not None and self._pull_on_matches(raw):
                faults.pull_on = None
                entry["note"] = "pulled"
                return None, 0.0
            if faults.silent_at is not None and n == faults.silent_at:
                entry["note"] = "silent"
                return b"", faults.delay_ms / 1000.0
            try:
                rsp = self._answer(raw, entry)
            except Exception as err:  # a fault of the simulation must not end the card's link
                entry["note"] = f"internal error: {err!r}"
                rsp = b"\x6f\x00"
            if faults.short_response:
                rsp = rsp[:1]
                entry["note"] = (entry["note"] + " short").strip()
            entry["rsp"] = rsp.hex()
            return rsp, faults.delay_ms / 1000.0

    def _pull_on_matches(self, raw):
        try:
            cmd = Command(raw)
        except ValueError:
            return False
        return self.faults.pull_on in self._fault_keys(cmd)

    def _answer(self, raw, entry):
        try:
            cmd = Command(raw)
        except ValueError as err:
            entry["note"] = f"malformed: {err}"
            return SW_WRONG_LENGTH
        cls = _cla_class(cmd.cla)
        if cls is None:
            return SW_CLA
        # Data left for GET RESPONSE is kept for the next command only.
        rest, self.response_rest = self.response_rest, None
        if cls == "reader":
            fault = self._fault(cmd, entry)
            return fault if fault is not None else self._reader_command(cmd)
        if cmd.ins == 0x82 and cls == "gp":
            return self._external_authenticate(cmd, entry)
        self.pending = None
        if cmd.cla & 0x04:
            cmd = self._unwrap(cmd, entry)
            if cmd is None:
                return SW_SECURITY
            entry["plain"] = cmd.encode().hex()
        fault = self._fault(cmd, entry)
        if fault is not None:
            return fault
        handler = self._lookup(cls, cmd)
        if handler is None:
            return SW_INS
        if handler is Card._get_response:
            return self._get_response(cmd, entry, rest)
        return handler(self, cmd, entry)

    def _lookup(self, cls, cmd):
        app = self.selected or "isd"  # the issuer security domain answers when nothing is selected
        for key in ((app, cls, cmd.ins, cmd.p1p2), (app, cls, cmd.ins),
                    ("any", cls, cmd.ins, cmd.p1p2), ("any", cls, cmd.ins)):
            if key in COMMANDS:
                return COMMANDS[key]
        return None

    def _fault(self, cmd, entry):
        fault = self.faults.response_for(self._fault_keys(cmd))
        if fault is not None:
            entry["note"] = (entry["note"] + " fault").strip()
        return fault

    def _fault_keys(self, cmd):
        """Status-word keys that name this command, the most specific first: the command's
        number (@N), its named forms, the apdu: prefixes it starts with, its INS; each named
        form also with the selected application in front (isd/..., applet/...)."""
        ins = [f"{cmd.ins:02x}"]
        named = []
        if _cla_class(cmd.cla) == "reader":
            named.append("ffca")
            ins = []  # reader pseudo-commands are not card commands: only "ffca" names them
        elif cmd.ins == 0xCA:
            named += [f"ca:{cmd.p2:02x}", f"ca:{cmd.p1p2:04x}"]
        elif cmd.ins == 0xCB and len(cmd.data) == 5 and cmd.data[:4] == b"\x5c\x03\x5f\xc1":
            named.append(f"cb:{cmd.data[4]:02x}")
        elif cmd.ins == 0xDB and len(cmd.data) >= 1:
            named.append(f"db:{cmd.data[0]:02x}")
        elif cmd.ins == 0xE2:
            if cmd.p1 & 0x80 and not cmd.data:
                named.append("e2:80")
            elif cmd.p1 & 0x08:
                named.append("e2:88")
            else:
                named += [f"e2:{tag:04x}" for tag in self._dgis_touched(cmd.data)]
        # Secure messaging and logical channel bits do not count for apdu: prefixes.
        plain = bytes([cmd.cla & 0xF8 if cmd.cla != 0xFF else 0xFF]) + cmd.encode()[1:]
        prefixes = sorted((key for table in self.faults.tables() for key in table
                           if "apdu:" in key and plain.hex().startswith(key.split("apdu:", 1)[1])),
                          key=len, reverse=True)
        app = self.selected or "isd"
        keys = [f"@{self.count}"]
        for key in named + [k.split("/", 1)[-1] for k in prefixes] + ins:
            keys += [f"{app}/{key}", key]
        return keys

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
        if len(cmd.data) > 255:
            self._drop_session(entry, "secured data longer than 255 bytes")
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

    def _require_session(self, cmd, entry):
        """Card content management needs an authenticated session; above level 0 the command
        must carry the session's C-MAC."""
        session = self.session
        if session is None:
            entry["note"] = "no authenticated session"
            return SW_SECURITY
        if session.level & 0x01 and not cmd.cla & 0x04:
            entry["note"] = f"plain command in a level {session.level:02x} session"
            return SW_SECURITY
        return None

    # ---- object reads with GET RESPONSE chaining ---------------------------------------------

    def _read_object(self, cmd, entry, data, read_modes=True):
        """Answers a read of `data`: as much as Le and the response size allow, 61 xx while
        more is left. The exact_le and endless_chaining faults apply to the GET DATA reads only
        (`read_modes`), not to the answer of GENERAL AUTHENTICATE."""
        faults = self.faults
        chunk = faults.max_response or 256
        first = min(len(data), chunk)
        le = None if cmd.le is None else (cmd.le or 256)
        if read_modes and faults.exact_le and le != first:
            entry["note"] = f"Le {cmd.le if cmd.le is not None else 'absent'}, object part {first} bytes"
            return bytes([SW_WRONG_LE, first & 0xFF])
        if le is None:
            entry["note"] = "read without Le"
            return SW_WRONG_LENGTH
        n = min(le, first)
        return self._answer_part(data[:n], data[n:], entry, read_modes)

    def _answer_part(self, part, rest, entry, read_modes=True):
        if read_modes and self.faults.endless_chaining:
            self.response_rest = bytes(16)
            return part + bytes([SW_MORE, 0x10])
        if rest:
            self.response_rest = rest
            entry["note"] = (entry["note"] + f" {len(rest)} bytes left").strip()
            return part + bytes([SW_MORE, min(len(rest), 256) & 0xFF])
        return part + SW_OK

    def _get_response(self, cmd, entry, rest):
        if cmd.p1p2 != 0x0000:
            return SW_WRONG_P1P2
        if rest is None:
            entry["note"] = "GET RESPONSE without data waiting"
            return SW_CONDITIONS
        le = 256 if not cmd.le else cmd.le
        n = min(le, self.faults.max_response or 256, len(rest))
        return self._answer_part(rest[:n], rest[n:], entry)

    # ---- handlers ---------------------------------------------------------------------------

    def _reader_command(self, cmd):
        if cmd.ins == 0xCA and cmd.p1 == 0x00 and cmd.p2 == 0x00:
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
            entry["note"] = "no such application" + ("" if self.applet_installed else " (applet not installed)")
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
        application = self.selected or "isd"
        k_enc, k_mac = (self.k_enc, self.k_mac) if application == "applet" else (self.isd_enc, self.isd_mac)
        host_challenge = cmd.data
        card_challenge = os.urandom(8)
        s_enc, s_mac, s_rmac = scp03.session_keys(k_enc, k_mac, host_challenge, card_challenge)
        cryptogram = scp03.card_cryptogram(s_mac, host_challenge, card_challenge)
        if self.faults.bad_card_cryptogram:
            cryptogram = bytes(b ^ 0xFF for b in cryptogram)
            entry["note"] = "bad card cryptogram sent"
        else:
            entry["note"] = f"{application} keys"
        self.sequence_counter = (self.sequence_counter + 1) & 0xFFFFFF
        self.pending = (host_challenge, card_challenge, s_enc, s_mac, s_rmac, application)
        return (self.kdd + bytes([self.key_version, SCP_PROTOCOL, SCP_PARAMETER]) + card_challenge
                + cryptogram + self.sequence_counter.to_bytes(3, "big") + SW_OK)

    def _external_authenticate(self, cmd, entry):
        pending, self.pending = self.pending, None
        fault = self._fault(cmd, entry)
        if fault is not None:
            return fault
        if pending is None:
            entry["note"] = "no INITIALIZE UPDATE before"
            return SW_CONDITIONS
        if not cmd.cla & 0x04:
            entry["note"] = "EXTERNAL AUTHENTICATE without C-MAC"
            return SW_SECURITY
        if len(cmd.data) != 16:
            return SW_WRONG_LENGTH
        host_challenge, card_challenge, s_enc, s_mac, s_rmac, application = pending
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
        self.session = Session(s_enc, s_mac, s_rmac, cmd.p1, full, application)
        self._reset_store()
        entry["note"] = f"session open on the {application}, level {cmd.p1}"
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
        entry["note"] = "personalization data sent to the issuer domain"
        return SW_CONDITIONS

    def _isd_chip_id(self, cmd, entry):
        if cmd.data:
            return SW_WRONG_DATA
        return self.chip_id + SW_OK

    # ---- card content management (issuer domain) ---------------------------------------------

    def _get_status(self, cmd, entry):
        refused = self._require_session(cmd, entry)
        if refused is not None:
            return refused
        if cmd.p2 & 0xFC or cmd.p1 not in (0x80, 0x40, 0x20, 0x10):
            return SW_WRONG_P1P2
        # No search criteria is taken as 4F 00 (every entry).
        prefix = b""
        if cmd.data:
            parsed = _tlvs(cmd.data)
            if not parsed or parsed[0][0] != 0x4F:
                entry["note"] = "search criteria without tag 4F"
                return SW_WRONG_DATA
            prefix = parsed[0][1]
        if cmd.p2 & 0x01:
            return SW_REF_NOT_FOUND  # every answer fits in one response
        rows = []  # (AID, life cycle, privileges, modules)
        if cmd.p1 == 0x80:
            rows.append((ISD_AID, GP_ISD_SECURED, ISD_PRIVILEGES, None))
        elif cmd.p1 == 0x40:
            if self.applet_installed:
                state = GP_APP_PERSONALIZED if self.lifecycle == LIFECYCLE_FACTORY else GP_APP_SELECTABLE
                rows.append((APPLET_AID, state, self.privileges, None))
        elif self.package_present:
            rows.append((PACKAGE_AID, GP_ELF_LOADED, b"\x00", [MODULE_AID] if cmd.p1 == 0x10 else None))
        rows = [row for row in rows if row[0].startswith(prefix)]
        if not rows:
            return SW_REF_NOT_FOUND
        out = b""
        for aid, state, privileges, modules in rows:
            if cmd.p2 & 0x02:
                body = b"\x4f" + bytes([len(aid)]) + aid + b"\x9f\x70\x01" + bytes([state])
                body += b"\xc5" + bytes([len(privileges)]) + privileges
                for module in modules or []:
                    body += b"\x84" + bytes([len(module)]) + module
                out += b"\xe3" + bytes([len(body)]) + body
            else:
                out += bytes([len(aid)]) + aid + bytes([state, privileges[0]])
                if modules is not None:
                    out += bytes([len(modules)]) + b"".join(bytes([len(m)]) + m for m in modules)
        return out + SW_OK

    def _delete(self, cmd, entry):
        refused = self._require_session(cmd, entry)
        if refused is not None:
            return refused
        if cmd.p1 != 0x00 or cmd.p2 not in (0x00, 0x80):
            return SW_WRONG_P1P2
        parsed = _tlvs(cmd.data)
        if not parsed or parsed[0][0] != 0x4F or not 5 <= len(parsed[0][1]) <= 16:
            entry["note"] = "DELETE data is not 4F with an AID"
            return SW_WRONG_DATA
        aid = parsed[0][1]
        if aid == APPLET_AID and self.applet_installed:
            self._delete_instance()
            entry["note"] = "applet instance deleted"
        elif aid == PACKAGE_AID and self.package_present:
            if self.applet_installed and cmd.p2 != 0x80:
                entry["note"] = "package still has an instance"
                return SW_CONDITIONS
            if self.applet_installed:
                self._delete_instance()
            self.package_present = False
            entry["note"] = "package deleted"
        elif aid == ISD_AID:
            entry["note"] = "the issuer domain cannot be deleted"
            return SW_CONDITIONS
        else:
            entry["note"] = "nothing with that AID"
            return SW_REF_NOT_FOUND
        return b"\x00" + SW_OK

    def _delete_instance(self):
        self.applet_installed = False
        self.applet_deletes += 1
        self._fresh_instance()
        if self.selected == "applet":
            self.selected = "isd"

    def _install(self, cmd, entry):
        refused = self._require_session(cmd, entry)
        if refused is not None:
            return refused
        if cmd.p1 != 0x0C or cmd.p2 != 0x00:
            entry["note"] = "only INSTALL [for install and make selectable] is supported"
            return SW_WRONG_P1P2
        fields = _lv_fields(cmd.data, 6)
        if fields is None:
            entry["note"] = "INSTALL data is not six length-value fields"
            return SW_WRONG_DATA
        package, module, aid, privileges, parameters, token = fields
        if not self.package_present or package != PACKAGE_AID:
            entry["note"] = "no such package"
            return SW_REF_NOT_FOUND
        if module != MODULE_AID:
            entry["note"] = "no such module in the package"
            return SW_REF_NOT_FOUND
        if aid != APPLET_AID:
            entry["note"] = "this card installs the applet under its own AID only"
            return SW_WRONG_DATA
        if len(privileges) not in (1, 3):
            entry["note"] = "privileges must be 1 or 3 bytes"
            return SW_WRONG_DATA
        tags = _tlvs(parameters)
        if tags is None or 0xC9 not in [tag for tag, _ in tags]:
            entry["note"] = "install parameters without tag C9"
            return SW_WRONG_DATA
        if token:
            entry["note"] = "install token given, but the card has no delegated management"
            return SW_WRONG_DATA
        if self.applet_installed:
            entry["note"] = "applet instance already installed"
            return SW_WRONG_DATA
        self._fresh_instance()
        self.applet_installed = True
        self.applet_installs += 1
        self.privileges = privileges
        self.install_parameters = parameters
        entry["note"] = "applet instance installed, selectable"
        return b"\x00" + SW_OK

    # ---- personalization ---------------------------------------------------------------------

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
        private_key = self.private_key
        key_note = ""
        for tag, value in complete:
            if tag == DGI_PRIVATE_KEY:
                try:
                    private_key = signing.unwrap_private_key(self.k_dek, value)
                except ValueError as err:
                    if self.private_key_check == "refuse":
                        entry["note"] = f"DGI a003 refused: {err}"
                        return SW_WRONG_DATA
                    private_key, key_note = None, f"DGI a003 holds no usable key: {err}"
        for tag, value in complete:
            self.dgis[tag] = value
        self.private_key = private_key
        self.dgi_buffer = buffer
        self.next_p2 = (cmd.p2 + 1) & 0xFF
        notes = [f"DGI {tag:04x} {len(value)} bytes" for tag, value in complete]
        if key_note:
            notes.append(key_note)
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
            entry["note"] = "post-personalization data is not tag 01 value"
            return SW_WRONG_DATA
        tag, value = cmd.data[0], cmd.data[2]
        if tag not in POST_SETTINGS:
            entry["note"] = f"unknown post-personalization setting {tag:02x}"
            return SW_REF_NOT_FOUND
        if value not in (0x00, 0x01):
            entry["note"] = f"setting {tag:02x}: value {value:02x} is neither 00 nor 01"
            return SW_WRONG_DATA
        if self.lifecycle != LIFECYCLE_FACTORY:
            entry["note"] = "post-personalization before FACTORY"
            return SW_CONDITIONS
        self.post_commands.append(cmd.encode().hex())
        self.post_settings[tag] = value
        entry["note"] = f"setting {tag:02x} = {value:02x}"
        return SW_OK

    # ---- validation reads (applet) -----------------------------------------------------------

    def _get_certificate(self, cmd, entry):
        if cmd.p1p2 != 0x3FFF:
            return SW_WRONG_P1P2
        data = cmd.data
        if len(data) != 5 or data[:3] != b"\x5c\x03\x5f" or data[3] != 0xC1:
            entry["note"] = "tag list is not 5C 03 5F C1 xx"
            return SW_WRONG_DATA
        dgi = CERT_OBJECTS.get(data[4])
        if dgi is None or dgi not in self.dgis:
            entry["note"] = f"no certificate object 5fc1{data[4]:02x}"
            return SW_NOT_FOUND
        entry["note"] = f"certificate 5fc1{data[4]:02x} (DGI {dgi:04x})"
        return self._read_object(cmd, entry, self.dgis[dgi])

    def _applet_get_data(self, cmd, entry):
        if cmd.data:
            return SW_WRONG_DATA
        if cmd.p1 == 0x00 and cmd.p2 == DATA_OBJECT_DESN:
            return self._read_object(cmd, entry, self.desn)
        if cmd.p1 == 0x00 and cmd.p2 == DATA_OBJECT_SPID and DGI_SPID in self.dgis:
            return self._read_object(cmd, entry, self.dgis[DGI_SPID])
        entry["note"] = f"no data object {cmd.p1p2:04x}"
        return SW_REF_NOT_FOUND

    def _general_authenticate(self, cmd, entry):
        if cmd.p1 != 0x11:
            entry["note"] = "algorithm is not 11 (ECC P-256)"
            return SW_WRONG_P1P2
        if cmd.p2 != 0x9E:
            entry["note"] = "key reference is not 9E"
            return SW_REF_NOT_FOUND
        challenge = signing.parse_authenticate_template(cmd.data)
        if challenge is None:
            entry["note"] = "template is not 7C { 81 20 challenge, 82 00 }"
            return SW_WRONG_DATA
        if self.private_key is None:
            entry["note"] = "no usable private key delivered"
            return SW_CONDITIONS
        faults = self.faults
        signed = challenge
        if faults.bad_signature:
            signed = bytes([challenge[0] ^ 0x01]) + challenge[1:]
            entry["note"] = "signature over a different challenge (fault)"
        if faults.der_signature:
            signature = signing.sign_der(self.private_key, signed)
            entry["note"] = (entry["note"] + " DER signature (fault)").strip()
        else:
            signature = signing.sign_raw(self.private_key, signed)
        body = b"\x82" + bytes([len(signature)]) + signature
        return self._read_object(cmd, entry, b"\x7c" + bytes([len(body)]) + body, read_modes=False)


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


def _tlvs(data):
    """[(tag, value)] of one-byte-tag BER-TLVs (lengths up to 81 xx); None when malformed."""
    out = []
    i = 0
    while i < len(data):
        if i + 2 > len(data):
            return None
        tag, length = data[i], data[i + 1]
        i += 2
        if tag in (0x9F, 0x5F, 0xDF):  # two-byte tag
            if i >= len(data):
                return None
            tag, length = (tag << 8) | length, data[i]
            i += 1
        if length == 0x81:
            if i >= len(data):
                return None
            length = data[i]
            i += 1
        elif length > 0x80:
            return None
        if i + length > len(data):
            return None
        out.append((tag, data[i:i + length]))
        i += length
    return out


def _lv_fields(data, count):
    """`count` length-value fields filling `data` exactly; None otherwise."""
    fields = []
    i = 0
    for _ in range(count):
        if i >= len(data) or i + 1 + data[i] > len(data):
            return None
        fields.append(data[i + 1:i + 1 + data[i]])
        i += 1 + data[i]
    return fields if i == len(data) else None


# The command table: (application, CLA class, INS[, P1P2]) -> handler. "any" answers whichever
# application is selected.
COMMANDS = {
    ("any", "iso", 0xA4): Card._select,
    ("any", "iso", 0xC0): Card._get_response,
    ("any", "gp", 0x50): Card._initialize_update,
    ("isd", "gp", 0xCA, 0x00FE): Card._isd_get_data_fe,
    ("isd", "gp", 0xCA, 0x0151): Card._isd_chip_id,
    ("isd", "gp", 0xE2): Card._isd_store_data,
    ("isd", "gp", 0xF2): Card._get_status,
    ("isd", "gp", 0xE4): Card._delete,
    ("isd", "gp", 0xE6): Card._install,
    ("applet", "gp", 0xCA, 0x00FE): Card._get_config,
    ("applet", "gp", 0xE2): Card._store_data,
    ("applet", "iso", 0xDB): Card._post_personalization,
    ("applet", "iso", 0xCA): Card._applet_get_data,
    ("applet", "iso", 0xCB): Card._get_certificate,
    ("applet", "iso", 0x87): Card._general_authenticate,
}
