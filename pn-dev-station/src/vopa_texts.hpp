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
};

inline constexpr auto kVopaTexts = std::to_array<std::string_view>({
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
});
static_assert(kVopaTexts.size() == static_cast<std::size_t>(VopaText::PoisonedLock) + 1);

constexpr std::string_view text(VopaText which) {
    return kVopaTexts[static_cast<std::size_t>(which)];
}

}  // namespace pn::station
