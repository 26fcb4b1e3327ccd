// Command and response APDUs (ISO/IEC 7816-4) and the classified status word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "pn/bytes/bytes.hpp"

namespace pn::transport {

class ApduError {
  public:
    enum class Kind : std::uint8_t { DataTooLarge, InvalidResponse };

    static ApduError data_too_large(std::size_t length) {
        return ApduError(Kind::DataTooLarge, length, {});
    }
    static ApduError invalid_response(std::string text) {
        return ApduError(Kind::InvalidResponse, 0, std::move(text));
    }

    Kind kind() const { return kind_; }
    std::size_t length() const { return length_; }
    const std::string& text() const { return text_; }

    // "data field too large (N bytes)" / "invalid response: ..."
    std::string display() const;

  private:
    ApduError(Kind kind, std::size_t length, std::string text)
        : kind_(kind), length_(length), text_(std::move(text)) {}
    Kind kind_;
    std::size_t length_;
    std::string text_;
};

struct CommandApdu {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    bytes::Bytes data;
    std::optional<std::uint16_t> le;

    CommandApdu() = default;
    CommandApdu(std::uint8_t cla_, std::uint8_t ins_, std::uint8_t p1_, std::uint8_t p2_)
        : cla(cla_), ins(ins_), p1(p1_), p2(p2_) {}

    // The command with its data replaced by a copy of `bytes`.
    CommandApdu with_data(bytes::ByteView bytes) &&;
    CommandApdu with_data(bytes::ByteView bytes) const&;
    CommandApdu with_le(std::uint16_t value) &&;
    CommandApdu with_le(std::uint16_t value) const&;

    // SELECT by name: 00 A4 04 00, data = the identifier (or none), Le 0.
    static CommandApdu select(std::optional<bytes::ByteView> aid = std::nullopt);

    // Short form where it fits, else the extended form. Fails with DataTooLarge for more than
    // 65535 data bytes.
    std::expected<bytes::Bytes, ApduError> encode() const;

    friend bool operator==(const CommandApdu&, const CommandApdu&) = default;
};

class StatusWord {
  public:
    enum class Meaning : std::uint8_t {
        Success,
        LeNotSatisfied,
        VerificationFailed,
        MemoryFailure,
        WrongLength,
        SecurityStatusNotSatisfied,
        ConditionsOfUseNotSatisfied,
        IncorrectDataField,
        IncorrectP1P2,
        ReferencedDataNotFound,
        InsNotSupported,
        ClaNotSupported,
        Unknown,
    };

    constexpr StatusWord() = default;
    static StatusWord from_bytes(std::uint8_t sw1, std::uint8_t sw2);
    static StatusWord success() { return from_bytes(0x90, 0x00); }

    Meaning meaning() const { return meaning_; }
    bool is_success() const { return meaning_ == Meaning::Success; }
    // Retries left, for VerificationFailed.
    std::uint8_t retries() const { return static_cast<std::uint8_t>(sw2_ & 0x0F); }
    std::pair<std::uint8_t, std::uint8_t> to_bytes() const { return {sw1_, sw2_}; }
    // The meaning's fixed text ("success", "unknown status word", ...).
    std::string_view text() const;
    // "6A 82 (unknown status word)"
    std::string display() const;

    friend bool operator==(const StatusWord&, const StatusWord&) = default;

  private:
    constexpr StatusWord(Meaning meaning, std::uint8_t sw1, std::uint8_t sw2)
        : meaning_(meaning), sw1_(sw1), sw2_(sw2) {}
    Meaning meaning_ = Meaning::Success;
    std::uint8_t sw1_ = 0x90;
    std::uint8_t sw2_ = 0x00;
};

struct ResponseApdu {
    bytes::Bytes data;  // without SW1 SW2
    StatusWord sw;
};

}  // namespace pn::transport
