// The fixed texts of the key-service client, in one table beside their names.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pn::station {

enum class VopaText : std::uint8_t {
    IamRequestFailed,
    IamAuthFailed,
    IamResponseParse,
    IamNoAccessToken,
    IamRefreshFailed,
    IamRefreshParse,
    RefreshRefusedWarn,
    RefreshNoTokenWarn,
    Lock,
    NotAuthenticated,
    TokenRefresh,
    Malformed2xx,
    SeedResponse,
    SeedNoSeed,
    SeedEmptySeed,
    SeedNoUuid,
    InvalidTokenHeader,
    NoContainerUuid,
    InvalidContainerUuid,
    PoisonedLock,
    ReadCaCert,
    ReadClientCert,
    ReadKey,
    KeyNotUtf8,
    ParseKeyPem,
    NoPassphrase,
    ParseEncryptedKey,
    DecryptKey,
    LoadIdentity,
    BuildClient,
    TlsDisabledWarn,
    CaLoadedInfo,
    IdentityInfo,
};

inline constexpr std::array<std::string_view, 33> kVopaTexts = {
    "IAM request failed: {}",
    "IAM auth failed (HTTP {}): {}",
    "IAM response parse: {}",
    "IAM returned no access_token: {}",
    "IAM refresh failed: {}",
    "IAM refresh parse: {}",
    "token refresh failed (HTTP {}), re-authenticating",
    "token refresh returned no access_token (HTTP {}), re-authenticating",
    "lock: {}",
    "not authenticated",
    "token refresh: {}",
    "malformed 2xx response: {}",
    "seed response: {}",
    "seed response contained no seed",
    "seed response contained an empty seed",
    "seed response contained no seedUUID",
    "invalid value for header x-corvane-token (control character)",
    "no container UUID to report",
    "invalid container UUID (not a plain UUID): usage report not sent",
    "poisoned lock: another thread failed while holding the key-service client",
    "read CA cert {}: {}",
    "read client cert: {}",
    "read key: {}",
    "key is not valid UTF-8: {}",
    "parse key PEM: {}",
    "private key is encrypted but no passphrase provided",
    "parse encrypted key DER: {}",
    "decrypt private key: {}",
    "load client identity: {}",
    "build HTTP client: {}",
    "TLS: server certificate validation is DISABLED (accept_invalid_certs=true) \u2014 dev "
    "configuration only",
    "CA cert loaded ({} bytes)",
    "client identity: {} bytes",
};
static_assert(kVopaTexts.size() == static_cast<std::size_t>(VopaText::IdentityInfo) + 1);

constexpr std::string_view text(VopaText which) {
    return kVopaTexts[static_cast<std::size_t>(which)];
}

}  // namespace pn::station
