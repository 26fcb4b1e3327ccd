/*
 * Builds command APDUs through chained with_ setters or select, then encode chooses the short or
 * the extended byte form from the data length and Le. StatusWord::from_bytes sorts two status
 * bytes into a Meaning. ApduError and StatusWord both render their kind as text through a table
 * indexed by the enum value. The static_asserts keep each table at one entry per enumerator, so
 * adding a kind without its text fails to compile.
 */
#include "pn/transport/apdu.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

namespace pn::transport {
namespace {

// The kinds carry different values, so each text is a formatting function; the formats are
// checked when compiled.
using ApduErrorText = std::string (*)(std::size_t length, const std::string& text);

// Indexed by ApduError::Kind: entry 0 formats the length and entry 1 the text. Each lambda ignores
// the value its kind does not use.
constexpr std::array<ApduErrorText, 2> kApduErrorTexts = {
    [](std::size_t length, const std::string&) {
        return fmt::format("data field too large ({} bytes)", length);
    },
    [](std::size_t, const std::string& text) { return fmt::format("invalid response: {}", text); },
};
static_assert(kApduErrorTexts.size() ==
              static_cast<std::size_t>(ApduError::Kind::InvalidResponse) + 1);

// Indexed by StatusWord::Meaning in declaration order, so an entry's position must match its
// enumerator.
constexpr std::array<std::string_view, 13> kStatusTexts = {
    "success",
    "Le not satisfied",
    "verification failed (retries left)",
    "memory failure",
    "wrong length",
    "security status not satisfied",
    "conditions of use not satisfied",
    "incorrect values in data field",
    "incorrect P1/P2",
    "referenced data not found",
    "instruction not supported",
    "class not supported",
    "unknown status word",
};
static_assert(kStatusTexts.size() == static_cast<std::size_t>(StatusWord::Meaning::Unknown) + 1);

}  // namespace

std::string ApduError::display() const {
    // at() throws std::out_of_range rather than reading past the table if kind_ holds a value
    // outside the enum.
    return kApduErrorTexts.at(static_cast<std::size_t>(kind_))(length_, text_);
}

// The rvalue overload takes over *this, so a chain on a temporary, such as
// CommandApdu(...).with_data(x).with_le(0), never copies the data.
CommandApdu CommandApdu::with_data(bytes::ByteView bytes) && {
    data.assign(bytes.begin(), bytes.end());
    return std::move(*this);
}
// Lvalue callers keep their command: a copy is made and the rvalue overload is finished on it.
CommandApdu CommandApdu::with_data(bytes::ByteView bytes) const& {
    return CommandApdu(*this).with_data(bytes);
}
CommandApdu CommandApdu::with_le(std::uint16_t value) && {
    le = value;
    return std::move(*this);
}
CommandApdu CommandApdu::with_le(std::uint16_t value) const& {
    return CommandApdu(*this).with_le(value);
}

// With no AID there is no data field. Le is set to 0 either way, so the bare form encodes to the
// five bytes 00 A4 04 00 00.
CommandApdu CommandApdu::select(std::optional<bytes::ByteView> aid) {
    CommandApdu cmd(0x00, 0xA4, 0x04, 0x00);
    if (aid) {
        cmd.data.assign(aid->begin(), aid->end());
    }
    cmd.le = 0;
    return cmd;
}

std::expected<bytes::Bytes, ApduError> CommandApdu::encode() const {
    const std::size_t n = data.size();
    // The extended form holds the data length in two bytes, so 65535 is the most either form can
    // carry.
    if (n > 65535) {
        return std::unexpected(ApduError::data_too_large(n));
    }
    bytes::Bytes out;
    // Room for the header, up to three length bytes, the data and up to three Le bytes. That is an
    // upper bound on both forms.
    out.reserve(4 + 3 + n + 3);
    out.insert(out.end(), {cla, ins, p1, p2});
    // Short form needs the length to fit one byte and Le below 256. For example, 3 data bytes with
    // Le 0 give 4 + 1 + 3 + 1 = 9 bytes, the final byte being 00.
    const bool short_form = n <= 255 && (!le || *le < 256);
    if (short_form) {
        if (n > 0) {
            out.push_back(static_cast<std::uint8_t>(n));
            out.insert(out.end(), data.begin(), data.end());
        }
        if (le) {
            out.push_back(static_cast<std::uint8_t>(*le & 0xFF));
        }
        return out;
    }
    // Extended form begins with a 00 marker. For example, 300 data bytes give 00 01 2C before the
    // data. With no data and Le 256, the output is header, 00, then 01 00.
    out.push_back(0x00);
    if (n > 0) {
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n & 0xFF));
        out.insert(out.end(), data.begin(), data.end());
    }
    if (le) {
        out.push_back(static_cast<std::uint8_t>(*le >> 8));
        out.push_back(static_cast<std::uint8_t>(*le & 0xFF));
    }
    return out;
}

// Each sw1 accepts only the listed sw2 values; any other pair, and any other sw1, stays Unknown.
StatusWord StatusWord::from_bytes(std::uint8_t sw1, std::uint8_t sw2) {
    using M = Meaning;
    auto meaning = M::Unknown;
    switch (sw1) {
        case 0x90:
            meaning = sw2 == 0x00 ? M::Success : M::Unknown;
            break;
        case 0x62:
            meaning = sw2 == 0x82 ? M::LeNotSatisfied : M::Unknown;
            break;
        case 0x63:
            // Only the high nibble of sw2 is tested, so 63 C0 through 63 CF all count as
            // VerificationFailed.
            meaning = (sw2 & 0xF0) == 0xC0 ? M::VerificationFailed : M::Unknown;
            break;
        case 0x65:
            meaning = sw2 == 0x81 ? M::MemoryFailure : M::Unknown;
            break;
        case 0x67:
            meaning = sw2 == 0x00 ? M::WrongLength : M::Unknown;
            break;
        case 0x69:
            meaning = sw2 == 0x82   ? M::SecurityStatusNotSatisfied
                      : sw2 == 0x85 ? M::ConditionsOfUseNotSatisfied
                                    : M::Unknown;
            break;
        case 0x6A:
            meaning = sw2 == 0x80   ? M::IncorrectDataField
                      : sw2 == 0x86 ? M::IncorrectP1P2
                      : sw2 == 0x88 ? M::ReferencedDataNotFound
                                    : M::Unknown;
            break;
        case 0x6D:
            meaning = sw2 == 0x00 ? M::InsNotSupported : M::Unknown;
            break;
        case 0x6E:
            meaning = sw2 == 0x00 ? M::ClaNotSupported : M::Unknown;
            break;
        default:
            break;
    }
    return StatusWord(meaning, sw1, sw2);
}

std::string_view StatusWord::text() const {
    return kStatusTexts.at(static_cast<std::size_t>(meaning_));
}

std::string StatusWord::display() const {
    const auto [sw1, sw2] = to_bytes();
    // For example, 6A 86 shows as "6A 86 (incorrect P1/P2)".
    return fmt::format("{:02X} {:02X} ({})", sw1, sw2, text());
}

}  // namespace pn::transport
