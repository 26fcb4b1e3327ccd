/*
 * Pins the operator-facing text of each error type and checks how ProvisionError::from_handshake
 * turns handshake failures into provisioning errors. Each row holds a lambda that builds the
 * error, so construction happens inside the test body rather than when the table is built. The
 * texts show the layering: a wrapping error puts its own prefix in front of the inner error's
 * display text. Comparisons are exact, so any change in wording, spacing or case breaks a row.
 */
#include "pn/scp03/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace pn::scp03 {
namespace {

using transport::StatusWord;
using transport::TransportError;

struct TextCase {
    const char* name;
    // A factory returning text lets one table cover stage names and several unrelated error types.
    std::function<std::string()> display;
    const char* text;
};

// Prints a row by name so gtest does not try to print the std::function member.
void PrintTo(const TextCase& row, std::ostream* os) {
    *os << row.name;
}
class DisplayTexts : public ::testing::TestWithParam<TextCase> {};

// Exact string equality: the expected text is what an operator reads, character for character.
TEST_P(DisplayTexts, ReadAsTheOperatorSeesThem) {
    EXPECT_EQ(GetParam().display(), GetParam().text);
}

// Stage names print in upper snake case. HandshakeError prefixes such as "transport: " and "scp03:
// " sit in front of the inner error's own text.
INSTANTIATE_TEST_SUITE_P(
    Errors, DisplayTexts,
    ::testing::Values(
        TextCase{"stage_read_uid", [] { return std::string(stage_text(Stage::ReadUid)); },
                 "READ_UID"},
        TextCase{"stage_post", [] { return std::string(stage_text(Stage::PostPersonalization)); },
                 "POST_PERSONALIZATION"},
        TextCase{"not_established", [] { return Scp03Error::not_established().display(); },
                 "SCP03 channel not established"},
        TextCase{"cryptogram", [] { return Scp03Error::card_cryptogram_mismatch().display(); },
                 "card cryptogram verification failed"},
        TextCase{"too_large", [] { return Scp03Error::command_too_large(256).display(); },
                 "command data too large for short APDU (256 bytes)"},
        TextCase{"overflow", [] { return Scp03Error::counter_overflow().display(); },
                 "SCP03 encryption counter overflow"},
        TextCase{"hs_transport",
                 [] { return HandshakeError::transport(TransportError::io("x")).display(); },
                 "transport: transport I/O error: x"},
        TextCase{"hs_scp03",
                 [] { return HandshakeError::scp03(Scp03Error::counter_overflow()).display(); },
                 "scp03: SCP03 encryption counter overflow"},
        TextCase{
            "hs_rejected_sw_together",
            [] {
                // HandshakeError writes the status word as four hex digits after "SW" with no
                // space. ProvisionError::card_rejected instead spaces the two bytes and adds a
                // meaning.
                return HandshakeError::card_rejected("EXTERNAL AUTHENTICATE", 0x63, 0x00).display();
            },
            "card rejected (EXTERNAL AUTHENTICATE): SW 6300"},
        TextCase{"hs_entropy", [] { return HandshakeError::entropy("OS Error: -1").display(); },
                 "entropy: OS Error: -1"},
        TextCase{"hs_malformed", [] { return HandshakeError::malformed_response("t").display(); },
                 "malformed INITIALIZE UPDATE response: t"},
        TextCase{"source_no_input",
                 [] {
                     // The uid prints as lowercase hex with no separators: bytes 0x04, 0xA1, 0xB2
                     // give 04a1b2.
                     return SourceError::no_input({0x04, 0xA1, 0xB2}).display();
                 },
                 "no provisioning input for fob uid 04a1b2"},
        TextCase{"source_io", [] { return SourceError::io("disk").display(); },
                 "source I/O error: disk"},
        TextCase{"pe_transport_both_prefixes",
                 [] {
                     // ProvisionError::transport adds "transport error: " in front of the
                     // TransportError's own "transport I/O error: " prefix, so both prefixes
                     // appear.
                     return ProvisionError::transport(TransportError::io("SCardTransmit failed"))
                         .display();
                 },
                 "transport error: transport I/O error: SCardTransmit failed"},
        TextCase{"pe_source", [] { return ProvisionError::source(SourceError::io("x")).display(); },
                 "source error: source I/O error: x"},
        TextCase{"pe_scp03",
                 [] { return ProvisionError::scp03(Scp03Error::not_established()).display(); },
                 "scp03 error: SCP03 channel not established"},
        TextCase{"pe_malformed",
                 [] { return ProvisionError::malformed_initialize_update("m").display(); },
                 "malformed initialize-update response: m"},
        TextCase{"pe_sleep", [] { return ProvisionError::sleep_mode_config("s").display(); },
                 "sleep-mode config step failed: s"},
        TextCase{"pe_invalid",
                 [] { return ProvisionError::invalid_input("no personalization items").display(); },
                 "invalid provisioning input: no personalization items"},
        TextCase{
            "pe_rejected_payload",
            [] {
                // The stage is named in upper snake case, the two SW bytes appear in upper-case
                // hex separated by a space, and the meaning follows in parentheses.
                return ProvisionError::card_rejected(Stage::PayloadDelivery,
                                                     StatusWord::from_bytes(0x6A, 0x80))
                    .display();
            },
            "card rejected command (PAYLOAD_DELIVERY): 6A 80 (incorrect values in data field)"},
        TextCase{"pe_entropy", [] { return ProvisionError::entropy_unavailable("e").display(); },
                 "entropy source unavailable: e"}),
    [](const auto& row) { return std::string(row.param.name); });

// One row per handshake error: a factory for it, the kind the mapping must yield and the full text
// after mapping.
struct MapCase {
    const char* name;
    std::function<HandshakeError()> handshake;
    ProvisionError::Kind kind;
    const char* text;
};

// Prints a row by name because the std::function and enum members have no readable form.
void PrintTo(const MapCase& row, std::ostream* os) {
    *os << row.name;
}
class FromHandshake : public ::testing::TestWithParam<MapCase> {};

// Both kind and text are checked, so a mapping that picks the right category but loses the carried
// message or status word still fails.
TEST_P(FromHandshake, KeepsTheCarriedValue) {
    const auto mapped = ProvisionError::from_handshake(GetParam().handshake());
    EXPECT_EQ(mapped.kind(), GetParam().kind);
    EXPECT_EQ(mapped.display(), GetParam().text);
}

// Transport and scp03 errors keep their inner error and gain ProvisionError's prefix. Entropy maps
// to EntropyUnavailable and malformed maps to MalformedInitializeUpdate, each re-prefixed. The
// command name is matched exactly and with case: "INITIALIZE UPDATE" becomes stage
// INITIALIZE_UPDATE, while other text, even lowercase "initialize update", becomes
// EXTERNAL_AUTHENTICATE.
INSTANTIATE_TEST_SUITE_P(
    Mapping, FromHandshake,
    ::testing::Values(
        MapCase{"transport",
                [] { return HandshakeError::transport(TransportError::rejected("r")); },
                ProvisionError::Kind::Transport, "transport error: applet rejected command: r"},
        MapCase{"scp03",
                [] { return HandshakeError::scp03(Scp03Error::card_cryptogram_mismatch()); },
                ProvisionError::Kind::Scp03, "scp03 error: card cryptogram verification failed"},
        MapCase{"rejected_initialize_update",
                [] { return HandshakeError::card_rejected("INITIALIZE UPDATE", 0x6A, 0x88); },
                ProvisionError::Kind::CardRejected,
                "card rejected command (INITIALIZE_UPDATE): 6A 88 (referenced data not found)"},
        MapCase{"rejected_external_authenticate",
                [] { return HandshakeError::card_rejected("EXTERNAL AUTHENTICATE", 0x63, 0x00); },
                ProvisionError::Kind::CardRejected,
                "card rejected command (EXTERNAL_AUTHENTICATE): 63 00 (unknown status word)"},
        MapCase{
            "rejected_other_name_is_external",
            [] { return HandshakeError::card_rejected("initialize update", 0x69, 0x82); },
            ProvisionError::Kind::CardRejected,
            "card rejected command (EXTERNAL_AUTHENTICATE): 69 82 (security status not satisfied)"},
        MapCase{"entropy", [] { return HandshakeError::entropy("OS Error: 7"); },
                ProvisionError::Kind::EntropyUnavailable,
                "entropy source unavailable: OS Error: 7"},
        MapCase{"malformed", [] { return HandshakeError::malformed_response("short"); },
                ProvisionError::Kind::MalformedInitializeUpdate,
                "malformed initialize-update response: short"}),
    [](const auto& row) { return std::string(row.param.name); });

// Beyond the text, rejection() exposes the stage and status word as structured data. The ASSERT
// stops the test before a null pointer would be dereferenced; 0x63 0x00 classifies as Unknown with
// both bytes kept.
TEST(FromHandshake, ExternalAuthenticateRejectionClassifiesAsUnknown) {
    const auto mapped = ProvisionError::from_handshake(
        HandshakeError::card_rejected("EXTERNAL AUTHENTICATE", 0x63, 0x00));
    ASSERT_NE(mapped.rejection(), nullptr);
    EXPECT_EQ(mapped.rejection()->stage, Stage::ExternalAuthenticate);
    EXPECT_EQ(mapped.rejection()->sw.meaning(), StatusWord::Meaning::Unknown);
    EXPECT_EQ(mapped.rejection()->sw.to_bytes(),
              (std::pair<std::uint8_t, std::uint8_t>{0x63, 0x00}));
}

}  // namespace
}  // namespace pn::scp03
