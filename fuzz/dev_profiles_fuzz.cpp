// The device profiles file (TOML). Its error texts give positions, never a value (the values
// are keys).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "no_echo.hpp"
#include "pn/station/dev_profile_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto profiles = pn::station::parse_dev_profiles(text);
    if (profiles) {
        static constexpr std::array<std::uint8_t, 2> kId{0xC7, 0xE3};
        (void)pn::station::find_in_profiles(*profiles, kId);
        return 0;
    }
    // The keys of the file, as the reader names them.
    static constexpr std::array<std::string_view, 6> kKeys = {"profiles", "label", "qzt_id",
                                                              "s_enc",    "s_mac", "s_dek"};
    pn::fuzz::expect_no_echo(text, profiles.error(), kKeys, [](std::string_view changed) {
        auto again = pn::station::parse_dev_profiles(changed);
        return again ? std::optional<std::string>() : std::optional(std::move(again.error()));
    });
    return 0;
}
