// The token endpoint's JSON answer. Its error texts never repeat a value (tokens are secrets).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "no_echo.hpp"
#include "pn/station/vopa_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto token = pn::station::parse_token_response(body);
    if (token) {
        (void)pn::station::token_expiry(pn::station::Clock::now(), token->expires_in);
        return 0;
    }
    // The members of the reply, as the reader names them.
    static constexpr std::array<std::string_view, 4> kMembers = {"access_token", "refresh_token",
                                                                 "expires_in", "error"};
    pn::fuzz::expect_no_echo(body, token.error(), kMembers, [](std::string_view changed) {
        auto again = pn::station::parse_token_response(changed);
        return again ? std::optional<std::string>() : std::optional(std::move(again.error()));
    });
    return 0;
}
