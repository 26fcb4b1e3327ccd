// Small card operations the station's job threads share, and the error types of the station's
// own APDU sequences. None of these exchanges enters the audit record's APDU trace.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "pn/scp03/channel.hpp"
#include "pn/scp03/errors.hpp"
#include "pn/station/dev_profile_config.hpp"
#include "pn/transport/apdu.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::station {

// The issuer security domain.
inline constexpr std::array<std::uint8_t, 8> kIsdAid = {0xA0, 0x00, 0x00, 0x01,
                                                        0x51, 0x00, 0x00, 0x00};
// The profile whose static keys re-install the applet and serve the factory transition.
inline constexpr std::array<std::uint8_t, 2> kReinstallProfileId = {0xC7, 0xE3};

struct FobIdentity {
    // Four upper-case hex digits of the id bytes, or "<unknown>".
    std::string qzt_text = "<unknown>";
    // The chip's 10-byte identifier, else the reader UID, else empty.
    bytes::Bytes chip_id;
    // As received; FF FF when unknown.
    std::array<std::uint8_t, 2> qzt_id = {0xFF, 0xFF};

    friend bool operator==(const FobIdentity&, const FobIdentity&) = default;
};

// Failure of one command of a station APDU sequence.
class StepError final {
  public:
    enum class Kind : std::uint8_t { Handshake, CardRejected };
    struct Rejection {
        std::string command;  // fixed name of the command, e.g. "SELECT ISD"
        std::uint8_t sw1 = 0;
        std::uint8_t sw2 = 0;
        friend bool operator==(const Rejection&, const Rejection&) = default;
    };

    static StepError handshake(scp03::HandshakeError error) { return StepError(std::move(error)); }
    static StepError card_rejected(std::string command, std::uint8_t sw1, std::uint8_t sw2) {
        return StepError(Rejection{std::move(command), sw1, sw2});
    }

    Kind kind() const {
        return std::holds_alternative<scp03::HandshakeError>(payload_) ? Kind::Handshake
                                                                       : Kind::CardRejected;
    }
    // The carried value of the matching kind, or null.
    const scp03::HandshakeError* handshake_error() const {
        return std::get_if<scp03::HandshakeError>(&payload_);
    }
    const Rejection* rejection() const { return std::get_if<Rejection>(&payload_); }

    // Handshake: the handshake error's own text. CardRejected: "card rejected (SELECT ISD): SW
    // 6A82".
    std::string display() const;

  private:
    using Payload = std::variant<scp03::HandshakeError, Rejection>;
    explicit StepError(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

// Failure of a station APDU sequence as a whole.
class ApduFlowError final {
  public:
    enum class Kind : std::uint8_t { Command, Transport, Scp03 };

    static ApduFlowError command(StepError error) { return ApduFlowError(std::move(error)); }
    static ApduFlowError transport(transport::TransportError error) {
        return ApduFlowError(std::move(error));
    }
    static ApduFlowError scp03(scp03::Scp03Error error) { return ApduFlowError(error); }

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    const StepError* step_error() const { return std::get_if<StepError>(&payload_); }
    const transport::TransportError* transport_error() const {
        return std::get_if<transport::TransportError>(&payload_);
    }
    const scp03::Scp03Error* scp03_error() const {
        return std::get_if<scp03::Scp03Error>(&payload_);
    }

    // Command: the step error's text. Transport: "transport: {}". Scp03: "scp03: {}".
    std::string display() const;

  private:
    // Alternatives in the order of Kind.
    using Payload = std::variant<StepError, transport::TransportError, scp03::Scp03Error>;
    explicit ApduFlowError(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

// The message of a job's work stopped because a newer fob was detected (never shown).
inline constexpr std::string_view kSupersededText = "superseded by a newer fob";

// The fob a job works on, known by the UID its first connection read from the reader. A job's
// later connections go by the reader's name and may find another fob placed there meanwhile:
// each confirms the UID before anything else reaches the card (a reader answers the UID read
// itself, so the card on it is not disturbed). Used by the job's thread only.
class OwnFob final {
  public:
    // The first connection's UID. An empty one (the reader gave none) leaves nothing to compare:
    // later connections then go on unchecked.
    void remember(bytes::ByteView uid);
    bool remembered() const { return remembered_; }

    // Reads the UID on `transport`: success when it is this job's fob (or when there is nothing
    // to compare), else "fob changed: UID {found} on the reader, expected {own}" or
    // "fob changed: UID not readable: {transport error}".
    std::expected<void, std::string> confirm(const transport::PcscTransport& transport) const;

  private:
    bytes::Bytes uid_;
    bool remembered_ = false;
};

// Reads the QZT id from the ISD (SELECT, GET DATA 00FE with DF28) and the chip id (GET DATA
// 0151), falling back to the reader UID. Never fails: a transport failure of the SELECT skips
// both GET DATA commands; every other problem falls back field by field.
FobIdentity read_fob_identity(const transport::PcscTransport& transport);

// Connects to the reader, up to 3 tries: 50 ms before tries 2 and 3, 200 ms after every
// failure (pauses through `api`). Fails with the last connect error's display text.
std::expected<transport::PcscTransport, std::string> connect_with_retries(
    std::string_view reader,
    std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api());

// Sends EXTERNAL AUTHENTICATE (84 82 01 00, host cryptogram, C-MAC) on a channel made from a
// copy of `keys` at C-MAC level; the caller has checked the card cryptogram. Returns the
// established channel, or Scp03 (wrap), Transport, or CardRejected ("EXTERNAL AUTHENTICATE")
// for a status word other than 90 00. The channel's key copy is wiped on failure.
std::expected<scp03::Scp03Channel, scp03::HandshakeError> external_authenticate(
    const transport::PcscTransport& transport, const scp03::SessionKeys& keys,
    const scp03::Cryptogram& host_cryptogram);

// "PN-" and the reader UID text; when that is empty, WARN and the first 14 characters of the
// identity text.
std::string fob_product_serial(std::string_view identity_text, std::string_view reader_uid_text);

// S-ENC || S-MAC || S-DEK of profile C7E3, or "C7E3 profile not found in dev_profiles.toml".
std::expected<DevProfileKeys, std::string> reinstall_profile_keys();
// The same lookup in a given list.
std::expected<DevProfileKeys, std::string> reinstall_profile_keys(
    std::span<const DevProfile> profiles);

}  // namespace pn::station
