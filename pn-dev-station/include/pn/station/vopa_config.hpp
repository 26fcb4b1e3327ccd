// The key-service configuration file (TOML): its records, defaults and the mapping onto them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pn/bytes/secure.hpp"

namespace pn::station {

// The `[vopa]` table.
struct VopaSection {
    std::string url;                // required
    std::string station_id;         // default "TPS-01"
    std::string container_type_id;  // default "0x0900"; text, never parsed as a number
    std::string key_bundle_type;    // default "dev"
    // Required: 32 hex digits. The 16-byte constant the container-key derivation shares with the
    // key service; there is no built-in value.
    pn::bytes::SecureArray<16> seed_derivation_constant;
};

// The top level of the file.
struct VopaConfig {
    std::string iam_base_url;
    std::string iam_client_id;
    std::string iam_realm;
    std::string ca_certificate_path;
    std::string client_certificate_path;
    std::string client_key_path;
    std::uint64_t http_timeout_ms = 0;
    bool accept_invalid_certs = false;
    std::string signing_pubkey_path;  // default "data/corvane_signing_pubkey.pem"
    VopaSection vopa;
};

std::string default_signing_pubkey_path();  // "data/corvane_signing_pubkey.pem"
std::string default_station_id();           // "TPS-01"
std::string default_container_type_id();    // "0x0900"
std::string default_key_bundle_type();      // "dev"

// Maps the text of the file onto VopaConfig. Unknown keys are ignored. Fails with the reader's
// text: a TOML syntax error, the first value of the wrong type in file order (a bad value inside
// `[vopa]` included), or else the first missing required key in record order. The caller adds
// its own prefix. The derivation constant's value never appears in an error text.
std::expected<VopaConfig, std::string> parse_vopa_config(std::string_view text);

// Token endpoint: "{iam_base_url}/{iam_realm}/protocol/openid-connect/token", exactly as written.
std::string token_url_of(const VopaConfig& config);
// `[vopa]` url without any trailing '/'.
std::string base_url_of(const VopaConfig& config);

// Bounded stand-in for `http_timeout_ms = 0` (for libcurl 0 would mean "wait forever").
inline constexpr std::chrono::milliseconds kDefaultHttpTimeout{30'000};
// The request time-out the HTTPS client uses for a configured value: 0 -> kDefaultHttpTimeout.
std::chrono::milliseconds effective_http_timeout(std::uint64_t http_timeout_ms);

}  // namespace pn::station
