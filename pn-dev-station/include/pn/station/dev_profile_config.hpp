// Development device profiles: static SCP03 keys by the fob's 2-byte QZT id, read once per
// process from dev_profiles.toml.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pn/bytes/secure.hpp"

namespace pn::station {

struct DevProfile {
    bytes::Key16 s_enc;
    bytes::Key16 s_mac;
    bytes::Key16 s_dek;
    std::array<std::uint8_t, 2> qzt_id{};
};

// S-ENC || S-MAC || S-DEK.
using DevProfileKeys = bytes::SecureArray<48>;

// The keys of the first profile (in file order) with this QZT id, or nothing. The first call
// reads the file ("./data/dev_profiles.toml", else the one in platform::shipped_data_folder():
// the build tree's data directory on Linux, the program's own data folder on Windows); every
// problem with it is a WARN under pn_dev_station::dev_profile_config and leaves no profiles.
// Safe to call from several threads.
std::optional<DevProfileKeys> find_dev_profile(std::span<const std::uint8_t, 2> qzt_id);

// The file's candidates, in the order they are tried.
std::vector<std::filesystem::path> dev_profile_candidates();

// Builds a profile list from the first readable candidate, logging as find_dev_profile does.
std::vector<DevProfile> load_dev_profiles(std::span<const std::filesystem::path> candidates);

// Decodes a file's text. Errors: "TOML parse: {}" (syntax, missing/unknown/mistyped keys),
// "QZT ID hex: hex decode: {}", "QZT ID must be 2 bytes, got {}", "hex decode: {}",
// "expected 16 bytes".
std::expected<std::vector<DevProfile>, std::string> parse_dev_profiles(std::string_view text);

// The first profile in `profiles` with this id.
std::optional<DevProfileKeys> find_in_profiles(std::span<const DevProfile> profiles,
                                               std::span<const std::uint8_t, 2> qzt_id);

}  // namespace pn::station
