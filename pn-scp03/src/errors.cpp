/*
 * Renders the error types as text and converts handshake errors into provisioning errors. Each
 * kind's enumerator indexes a table of format strings checked when compiled, and each
 * static_assert ties a table's length to the last enumerator, so a kind added without a text fails
 * to build. HandshakeError and ProvisionError hold a variant payload whose alternative the factory
 * for the kind chooses; display and the accessors read it back with get and get_if. from_handshake
 * maps each handshake kind onto the provisioning kinds.
 */
#include "pn/scp03/errors.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace pn::scp03 {
namespace {

using transport::StatusWord;
using transport::TransportError;

constexpr std::array<std::string_view, 8> kStageTexts = {
    "READ_UID",          "FETCH_KEYS",       "INITIALIZE_UPDATE",    "EXTERNAL_AUTHENTICATE",
    "SLEEP_MODE_CONFIG", "PAYLOAD_DELIVERY", "LIFECYCLE_TRANSITION", "POST_PERSONALIZATION",
};
// Stage names are indexed by the Stage value, in the order Stage declares them.
static_assert(kStageTexts.size() == static_cast<std::size_t>(Stage::PostPersonalization) + 1);

// Every text of a table takes the same arguments (a text uses those it names); the formats are
// checked when compiled.
constexpr std::array<fmt::format_string<std::size_t>, 4> kScp03Texts = {
    "SCP03 channel not established",
    "card cryptogram verification failed",
    "command data too large for short APDU ({} bytes)",
    "SCP03 encryption counter overflow",
};
// Every Scp03 text is given the length, but only the too-large text prints it.
static_assert(kScp03Texts.size() ==
              static_cast<std::size_t>(Scp03Error::Kind::CounterOverflow) + 1);

// The detail text (the command for a rejection), then the status bytes of a rejection.
constexpr std::array<fmt::format_string<std::string_view, std::uint8_t, std::uint8_t>, 5>
    kHandshakeTexts = {
        "transport: {}",
        "scp03: {}",
        "card rejected ({}): SW {:02X}{:02X}",
        "entropy: {}",
        "malformed INITIALIZE UPDATE response: {}",
};
static_assert(kHandshakeTexts.size() ==
              static_cast<std::size_t>(HandshakeError::Kind::MalformedResponse) + 1);

// NoInput formats the fob uid as hex; Io formats the stored text.
constexpr std::array<fmt::format_string<const std::string&>, 2> kSourceTexts = {
    "no provisioning input for fob uid {}",
    "source I/O error: {}",
};
static_assert(kSourceTexts.size() == static_cast<std::size_t>(SourceError::Kind::Io) + 1);

// The detail text (the stage for a rejection), then the status word of a rejection.
constexpr std::array<fmt::format_string<std::string_view, std::string_view>, 8> kProvisionTexts = {
    "transport error: {}",
    "source error: {}",
    "scp03 error: {}",
    "malformed initialize-update response: {}",
    "sleep-mode config step failed: {}",
    "invalid provisioning input: {}",
    "card rejected command ({}): {}",
    "entropy source unavailable: {}",
};
static_assert(kProvisionTexts.size() ==
              static_cast<std::size_t>(ProvisionError::Kind::EntropyUnavailable) + 1);

// at() throws std::out_of_range for a kind outside the table instead of reading past it.
template <class Format, std::size_t N, class Kind>
Format text_of(const std::array<Format, N>& table, Kind kind) {
    return table.at(static_cast<std::size_t>(kind));
}

// Formats with a table's checked format; the arguments take the types the format was checked for.
template <class... Args>
std::string format_text(const fmt::basic_format_string<char, Args...>& format,
                        std::type_identity_t<Args>... args) {
    // type_identity_t keeps Args from being deduced from the call, so a literal 0 converts to the
    // checked uint8_t and "" to string_view instead of clashing with the format's types.
    return fmt::vformat(format, fmt::make_format_args(args...));
}

}  // namespace

std::string_view stage_text(Stage stage) {
    return kStageTexts.at(static_cast<std::size_t>(stage));
}

std::string Scp03Error::display() const {
    // Only the too-large text names an argument, so length_ is ignored by the others.
    return format_text(text_of(kScp03Texts, kind_), length_);
}

HandshakeError HandshakeError::transport(TransportError error) {
    return {Kind::Transport, std::move(error)};
}
HandshakeError HandshakeError::scp03(Scp03Error error) {
    // Built in place: moving a variant that holds the Scp03Error makes GCC (with the sanitizers)
    // warn that the string alternative may be read uninitialized.
    HandshakeError out(Kind::Scp03, Payload(std::in_place_type<std::string>));
    // The placeholder string alternative is replaced at once, so the result always holds the
    // Scp03Error.
    out.payload_.emplace<Scp03Error>(error);
    return out;
}
HandshakeError HandshakeError::card_rejected(std::string command, std::uint8_t sw1,
                                             std::uint8_t sw2) {
    return {Kind::CardRejected, Rejection{std::move(command), sw1, sw2}};
}
HandshakeError HandshakeError::entropy(std::string text) {
    return {Kind::Entropy, std::move(text)};
}
HandshakeError HandshakeError::malformed_response(std::string text) {
    return {Kind::MalformedResponse, std::move(text)};
}

const TransportError* HandshakeError::transport_error() const {
    // Each accessor returns null when the payload holds another alternative, so callers can test
    // the kind this way.
    return std::get_if<TransportError>(&payload_);
}
const Scp03Error* HandshakeError::scp03_error() const {
    return std::get_if<Scp03Error>(&payload_);
}
const HandshakeError::Rejection* HandshakeError::rejection() const {
    return std::get_if<Rejection>(&payload_);
}
std::string HandshakeError::text() const {
    const auto* text = std::get_if<std::string>(&payload_);
    // Kinds that carry no text give an empty string rather than failing.
    return text != nullptr ? *text : std::string();
}

std::string HandshakeError::display() const {
    const auto format = text_of(kHandshakeTexts, kind_);
    switch (kind_) {
        case Kind::Transport:
            // The unused status bytes are passed as zero; only the rejection text prints them.
            return format_text(format, std::get<TransportError>(payload_).display(), 0, 0);
        case Kind::Scp03:
            return format_text(format, std::get<Scp03Error>(payload_).display(), 0, 0);
        case Kind::CardRejected: {
            const auto& r = std::get<Rejection>(payload_);
            // For example, sw1 0x69 and sw2 0x82 render as "card rejected (EXTERNAL AUTHENTICATE):
            // SW 6982" when the command is EXTERNAL AUTHENTICATE.
            return format_text(format, r.command, r.sw1, r.sw2);
        }
        case Kind::Entropy:
        case Kind::MalformedResponse:
            return format_text(format, std::get<std::string>(payload_), 0, 0);
    }
    // Reached only when kind_ holds a value outside the enumerators.
    return {};
}

std::string SourceError::display() const {
    // NoInput shows the uid; every other kind shows the stored text.
    return format_text(text_of(kSourceTexts, kind_),
                       kind_ == Kind::NoInput ? bytes::to_hex(uid_) : text_);
}

ProvisionError ProvisionError::transport(TransportError error) {
    return {Kind::Transport, std::move(error)};
}
ProvisionError ProvisionError::source(SourceError error) {
    return {Kind::Source, std::move(error)};
}
ProvisionError ProvisionError::scp03(Scp03Error error) {
    return {Kind::Scp03, error};
}
ProvisionError ProvisionError::malformed_initialize_update(std::string text) {
    return {Kind::MalformedInitializeUpdate, std::move(text)};
}
ProvisionError ProvisionError::sleep_mode_config(std::string text) {
    return {Kind::SleepModeConfig, std::move(text)};
}
ProvisionError ProvisionError::invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
}
ProvisionError ProvisionError::card_rejected(Stage stage, StatusWord sw) {
    return {Kind::CardRejected, Rejection{stage, sw}};
}
ProvisionError ProvisionError::entropy_unavailable(std::string text) {
    return {Kind::EntropyUnavailable, std::move(text)};
}

ProvisionError ProvisionError::from_handshake(const HandshakeError& error) {
    // Reads the handshake payload directly, so each case relies on the kind matching the
    // alternative its factory stored.
    const auto& payload = error.payload_;
    switch (error.kind()) {
        case HandshakeError::Kind::Transport:
            return transport(std::get<TransportError>(payload));
        case HandshakeError::Kind::Scp03:
            return scp03(std::get<Scp03Error>(payload));
        case HandshakeError::Kind::CardRejected: {
            const auto& r = std::get<HandshakeError::Rejection>(payload);
            // Only the exact text "INITIALIZE UPDATE" maps to that stage; every other command name
            // becomes ExternalAuthenticate.
            const auto stage = r.command == "INITIALIZE UPDATE" ? Stage::InitializeUpdate
                                                                : Stage::ExternalAuthenticate;
            // The two raw status bytes are rebuilt into a StatusWord.
            return card_rejected(stage, StatusWord::from_bytes(r.sw1, r.sw2));
        }
        case HandshakeError::Kind::Entropy:
            return entropy_unavailable(std::get<std::string>(payload));
        case HandshakeError::Kind::MalformedResponse:
            return malformed_initialize_update(std::get<std::string>(payload));
    }
    // Reached only for a kind outside the enumerators, and then keeps the handshake's rendered
    // text.
    return malformed_initialize_update(error.display());
}

const TransportError* ProvisionError::transport_error() const {
    return std::get_if<TransportError>(&payload_);
}
const SourceError* ProvisionError::source_error() const {
    return std::get_if<SourceError>(&payload_);
}
const Scp03Error* ProvisionError::scp03_error() const {
    return std::get_if<Scp03Error>(&payload_);
}
const ProvisionError::Rejection* ProvisionError::rejection() const {
    return std::get_if<Rejection>(&payload_);
}
std::string ProvisionError::text() const {
    const auto* text = std::get_if<std::string>(&payload_);
    return text != nullptr ? *text : std::string();
}

std::string ProvisionError::display() const {
    const auto format = text_of(kProvisionTexts, kind_);
    switch (kind_) {
        case Kind::Transport:
            // Each case passes an empty status, since only the rejection text prints a second
            // argument.
            return format_text(format, std::get<TransportError>(payload_).display(), "");
        case Kind::Source:
            return format_text(format, std::get<SourceError>(payload_).display(), "");
        case Kind::Scp03:
            return format_text(format, std::get<Scp03Error>(payload_).display(), "");
        case Kind::CardRejected: {
            const auto& r = std::get<Rejection>(payload_);
            return format_text(format, stage_text(r.stage), r.sw.display());
        }
        case Kind::MalformedInitializeUpdate:
        case Kind::SleepModeConfig:
        case Kind::InvalidInput:
        case Kind::EntropyUnavailable:
            return format_text(format, std::get<std::string>(payload_), "");
    }
    return {};
}

}  // namespace pn::scp03
