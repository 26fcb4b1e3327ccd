// Validation of a provisioned fob: over a fresh connection, read back the three certificates and
// the DESN and SPID data objects, and have the fob sign a fresh challenge with GENERAL
// AUTHENTICATE, checked (ECDSA P-256, SHA-256) against the key found in the device certificate.
// No certificate is parsed or verified: the device certificate is only where the key is found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pn/bytes/bytes.hpp"
#include "pn/station/card_ops.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::station {

class StepWriter;

// What the validation hands back to the factory transition.
struct ValidationOutcome {
    std::string desn;  // DESN as text, invalid UTF-8 replaced by U+FFFD; empty when not read
    std::string spid;  // SPID, the same way
    std::optional<std::string> failure;  // absent exactly when the signature verified
};

// The step the validation completes or fails, under the heading "Data Validation".
inline constexpr std::string_view kValidationHeading = "Data Validation";
inline constexpr std::string_view kValidationStep = "Verify certs + signature";

// The whole validation phase on `reader` (connected through `api`). Never fails as a call: the
// failure texts are "Validation reconnect failed", "Validation error: {}" (the exchange broke
// off: SELECT unanswered or rejected) and "Validation failed: {}" (no signature check passed,
// e.g. "Validation failed: ECDSA verify failed"). The step, begun before the card is reached,
// shows the matching reason. When `steps` says the job is superseded once the connection stands,
// no command is sent and the failure is "superseded by a newer fob" (the step, written by a
// superseded job, stays as it was). With `own_fob`, the UID is confirmed first: on another fob
// no command follows, the step fails with the "fob changed: ..." text and the failure is
// "Validation error: fob changed: ...". The connection is closed before returning.
ValidationOutcome validate_fob(
    std::string_view reader, StepWriter& steps,
    std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api(),
    const OwnFob* own_fob = nullptr);

// What the card exchange yields. An absent value is a failed read; an empty one a read of zero
// bytes.
struct ValidationResult {
    std::optional<bytes::Bytes> pn_cert;   // device certificate, object 5F C1 01
    std::optional<bytes::Bytes> ica_cert;  // object 5F C1 02
    std::optional<bytes::Bytes> cms_cert;  // object 5F C1 03
    std::optional<bytes::Bytes> desn;      // GET DATA P2 0A
    std::optional<bytes::Bytes> spid;      // GET DATA P2 09
    bool signature_valid = false;
    std::optional<std::string> signature_detail;  // present exactly when the signature failed
};

// Failure of one validation exchange.
class CertReadError final {
  public:
    enum class Kind : std::uint8_t { Command, Transport, ChainLimit };

    static CertReadError command(StepError error) {
        return CertReadError(Kind::Command, std::move(error));
    }
    static CertReadError transport(transport::TransportError error) {
        return CertReadError(Kind::Transport, std::move(error));
    }
    static CertReadError chain_limit(std::uint32_t limit) {
        return CertReadError(Kind::ChainLimit, limit);
    }

    Kind kind() const { return kind_; }
    // The carried value of the matching kind, or null.
    const StepError* step_error() const { return std::get_if<StepError>(&payload_); }
    const transport::TransportError* transport_error() const {
        return std::get_if<transport::TransportError>(&payload_);
    }
    std::uint32_t limit() const {
        const auto* l = std::get_if<std::uint32_t>(&payload_);
        return l == nullptr ? 0 : *l;
    }
    // The StepError's text, "transport: {}", "GET-RESPONSE chaining loop exceeded {} iterations".
    std::string display() const;

  private:
    using Payload = std::variant<StepError, transport::TransportError, std::uint32_t>;
    CertReadError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

// Follow-up commands (GET RESPONSE or re-sends) allowed for one certificate.
inline constexpr std::uint32_t kCertChainLimit = 32;

// SELECT of the device applet, the three certificates, DESN, SPID and the signature check. Fails
// only when SELECT goes unanswered (Transport) or is rejected (Command "SELECT PN"); every later
// failure is recorded in the result.
std::expected<ValidationResult, CertReadError> read_fob_validation(
    transport::PcscTransport& transport);

// Certificate 0 ("PN"), 1 ("ICA") or 2 ("CMS") with 61xx chaining and the 6Cxx re-send. Fails
// with Transport, Command "GET CERTIFICATE" or ChainLimit (32).
std::expected<bytes::Bytes, CertReadError> read_certificate(
    const transport::PcscTransport& transport, std::uint8_t index);

// GET DATA 00 CA 00 p with one 6Cxx re-send. Fails with Transport or Command "GET DATA".
std::expected<bytes::Bytes, CertReadError> validate_get_data(
    const transport::PcscTransport& transport, std::uint8_t p2);

using GaChallenge = std::array<std::uint8_t, 32>;
using GaSignature = std::array<std::uint8_t, 64>;  // r || s, big-endian, raw

// The P-256 curve identifier and the public-key header searched in the device certificate.
inline constexpr std::array<std::uint8_t, 10> kP256CurveOid = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                               0xCE, 0x3D, 0x03, 0x01, 0x07};
inline constexpr std::array<std::uint8_t, 4> kEcPointHeader = {0x03, 0x42, 0x00, 0x04};

// The offset of the 65-byte uncompressed point (04 || X || Y) in the certificate, found by a byte
// scan: the first curve identifier at o with o + 10 < L - 68, then the first 03 42 00 04 at p,
// o + 10 <= p < L - 68; the point starts at p + 3. Nothing for certificates too short for it.
std::optional<std::size_t> find_ga_public_key(bytes::ByteView certificate);

// True when `signature` is a valid ECDSA P-256 signature over SHA-256(challenge) under the key
// found in the certificate. False for a certificate of 15 bytes or less, no key found, a point
// not on the curve, r or s outside [1, n). Pure; logs nothing.
bool verify_ga_signature(bytes::ByteView certificate, std::span<const std::uint8_t, 32> challenge,
                         std::span<const std::uint8_t, 64> signature);

}  // namespace pn::station
