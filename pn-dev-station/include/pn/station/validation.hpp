// Validation of a provisioned fob: over a fresh connection, read back the three certificates and
// the DESN and SPID data objects, and have the fob sign a fresh challenge with GENERAL
// AUTHENTICATE, checked (ECDSA P-256, SHA-256) against the key found in the device certificate.
// No certificate is parsed or verified: the device certificate is only where the key is found.
#pragma once

#include "pn/transport/bytes.hpp"
#include "pn/transport/pcsc_api.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pn::station {

class StepList;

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
// e.g. "Validation failed: ECDSA verify failed"). The step shows the matching reason. The
// connection is closed before returning.
ValidationOutcome validate_fob(std::string_view reader, StepList& steps,
                               std::shared_ptr<transport::PcscApi> api = transport::system_pcsc_api());

using GaChallenge = std::array<std::uint8_t, 32>;
using GaSignature = std::array<std::uint8_t, 64>;  // r || s, big-endian, raw

// The P-256 curve identifier and the public-key header searched in the device certificate.
inline constexpr std::array<std::uint8_t, 10> kP256CurveOid = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                               0xCE, 0x3D, 0x03, 0x01, 0x07};
inline constexpr std::array<std::uint8_t, 4> kEcPointHeader = {0x03, 0x42, 0x00, 0x04};

// The offset of the 65-byte uncompressed point (04 || X || Y) in the certificate, found by a byte
// scan: the first curve identifier at o with o + 10 < L - 68, then the first 03 42 00 04 at p,
// o + 10 <= p < L - 68; the point starts at p + 3. Nothing for certificates too short for it.
std::optional<std::size_t> find_ga_public_key(transport::ByteView certificate);

// True when `signature` is a valid ECDSA P-256 signature over SHA-256(challenge) under the key
// found in the certificate. False for a certificate of 15 bytes or less, no key found, a point
// not on the curve, r or s outside [1, n). Pure; logs nothing.
bool verify_ga_signature(transport::ByteView certificate, std::span<const std::uint8_t, 32> challenge,
                         std::span<const std::uint8_t, 64> signature);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart, as Unicode recommends).
std::string utf8_lossy(transport::ByteView bytes);

}  // namespace pn::station
