// The service configuration file (TOML). Its error texts give positions, never a value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "no_echo.hpp"
#include "pn/station/vopa_config.hpp"

// Every input goes to the parser. A config that parses is only passed through the derived-value
// helpers to exercise them, and their results are discarded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = pn::station::parse_vopa_config(text);
    // Success returns early, so the echo check below runs only on inputs the parser rejects.
    if (config) {
        (void)pn::station::token_url_of(*config);
        (void)pn::station::base_url_of(*config);
        (void)pn::station::effective_http_timeout(config->http_timeout_ms);
        return 0;
    }
    // The keys of the file, as the reader names them.
    static constexpr std::array<std::string_view, 15> kKeys = {"vopa",
                                                               "url",
                                                               "station_id",
                                                               "container_type_id",
                                                               "key_bundle_type",
                                                               "seed_derivation_constant",
                                                               "iam_base_url",
                                                               "iam_client_id",
                                                               "iam_realm",
                                                               "ca_certificate_path",
                                                               "client_certificate_path",
                                                               "client_key_path",
                                                               "http_timeout_ms",
                                                               "accept_invalid_certs",
                                                               "signing_pubkey_path"};
    // The check gets the input, its error text, the key names and a reparse callback. The callback
    // parses a changed text and returns its error, or nothing when that text parses.
    pn::fuzz::expect_no_echo(text, config.error(), kKeys, [](std::string_view changed) {
        auto again = pn::station::parse_vopa_config(changed);
        // Both branches produce std::optional<std::string>, which the lambda's return type
        // deduction needs. Moving the error out of the expected avoids a second copy of the
        // message.
        return again ? std::optional<std::string>() : std::optional(std::move(again.error()));
    });
    return 0;
}
