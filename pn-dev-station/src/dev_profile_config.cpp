// Development key profiles from dev_profiles.toml, read once per process.
#include "pn/station/dev_profile_config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>

#include "file_read.hpp"
#include "pn/bytes/codec.hpp"
#include "pn/log/log.hpp"
#include "pn/station/program_folder.hpp"
#include "toml_document.hpp"

namespace pn::station {
namespace {

constexpr const char* kTarget = "pn_dev_station::dev_profile_config";
// The only keys a profile table may hold. Their order matters: read_profile fills texts by this
// index and builds TomlProfile from texts[0] to texts[4] by position, so label stays first and the
// four hex keys follow in the struct's field order.
constexpr std::array<std::string_view, 5> kProfileKeys = {"label", "qzt_id", "s_enc", "s_mac",
                                                          "s_dek"};

// One profile as written in the file; the hex texts may hold keys, so they are wiped too.
struct TomlProfile {
    std::string label;
    bytes::SecureBytes qzt_id;
    bytes::SecureBytes s_enc;
    bytes::SecureBytes s_mac;
    bytes::SecureBytes s_dek;
};

// Checks one element of the profiles array: it must be a table, it may hold no key outside
// kProfileKeys, and each of the five keys must be present with a string value. The index only
// labels the error text. The hex values are copied undecoded; parse_dev_profiles decodes them only
// after every profile has passed these checks.
std::expected<TomlProfile, std::string> read_profile(const toml::node& node, std::size_t index) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
        return std::unexpected(fmt::format("profiles[{}]: expected a table", index));
    }
    // A misspelt key would otherwise drop a key silently. Its name is not repeated: only the
    // reader's own names are, and the position.
    for (const auto& [key, value] : *table) {
        if (std::find(kProfileKeys.begin(), kProfileKeys.end(), key.str()) == kProfileKeys.end()) {
            const auto& pos = key.source().begin;
            return std::unexpected(fmt::format("profiles[{}]: unknown key at line {}, column {}",
                                               index, pos.line, pos.column));
        }
    }
    // These views point into the TOML table's own strings, so they stay valid only while the
    // caller's parsed document lives; they are copied out before return.
    std::array<std::string_view, 5> texts{};
    for (std::size_t i = 0; i < kProfileKeys.size(); ++i) {
        const toml::node* value = table->get(kProfileKeys[i]);
        if (value == nullptr) {
            return std::unexpected(
                fmt::format("profiles[{}]: missing key `{}`", index, kProfileKeys[i]));
        }
        const auto* text = value->as_string();
        if (text == nullptr) {
            return std::unexpected(
                fmt::format("profiles[{}]: key `{}` must be a string", index, kProfileKeys[i]));
        }
        texts[i] = text->get();
    }
    // Copies the characters themselves, not their decoded value: the text "0A1B" becomes the four
    // bytes of '0', 'A', '1', 'B' in a wiping buffer.
    const auto secret = [](std::string_view text) {
        return bytes::SecureBytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    return TomlProfile{std::string(texts[0]), secret(texts[1]), secret(texts[2]), secret(texts[3]),
                       secret(texts[4])};
}

// The file's bytes (keys: wiped after use), or nothing if unreadable or not UTF-8.
std::optional<bytes::SecureBytes> read_text(const std::filesystem::path& path) {
    const auto name = path.u8string();
    auto text = platform::read_small_file(std::string(name.begin(), name.end()));
    // An unreadable or non-UTF-8 file counts as absent: load_dev_profiles then moves on to the
    // next candidate without a warning.
    if (!text || !bytes::is_valid_utf8(text->view())) {
        return std::nullopt;
    }
    return std::move(*text);
}

void warn_parse_failure(const std::filesystem::path& path, const std::string& error) {
    PN_WARN(kTarget, "failed to parse {}: {}", path.string(), error);
}

void warn_not_found() {
    // Without a file the station still reads fobs; it only finds no keys for them, so this is
    // a warning and not an error.
    PN_WARN(kTarget, "dev_profiles.toml not found in the working directory (./data) nor in {}",
            platform::shipped_data_folder_name());
}

std::string_view as_text(const bytes::SecureBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<bytes::SecureBytes, std::string> decode_hex(std::string_view text) {
    auto bytes = bytes::decode_hex(text);
    if (!bytes) {
        return std::unexpected(fmt::format("hex decode: {}", bytes.error()));
    }
    return bytes;
}

// For example, a 32-digit hex text decodes to 16 bytes and becomes a key; any other decoded length
// gives "expected 16 bytes".
std::expected<bytes::Key16, std::string> key16_from_hex(std::string_view text) {
    const auto bytes = decode_hex(text);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    if (bytes->size() != 16) {
        return std::unexpected(std::string("expected 16 bytes"));
    }
    return bytes::Key16(std::span<const std::uint8_t, 16>(bytes->data(), 16));
}

}  // namespace

// Parses in two passes: every profile is first checked for shape and copied, and only then is any
// hex decoded, so a malformed later table fails the file before any key is decoded. Any error
// rejects the whole text and no partial list is returned. An empty profiles array yields an empty
// list, and duplicate QZT IDs are kept, the first one winning in find_in_profiles.
std::expected<std::vector<DevProfile>, std::string> parse_dev_profiles(std::string_view text) {
    toml::table doc;
    // Declared right after doc, so it is destroyed on every return below, the parse-error one
    // included.
    const DocumentWipe wipe{doc};
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(fmt::format("TOML parse: {}", toml_error_text(e)));
    }
    const toml::node* profiles_node = doc.get("profiles");
    if (profiles_node == nullptr) {
        return std::unexpected(std::string("TOML parse: missing key `profiles`"));
    }
    const toml::array* profiles = profiles_node->as_array();
    if (profiles == nullptr) {
        return std::unexpected(std::string("TOML parse: `profiles` must be an array of tables"));
    }
    std::vector<TomlProfile> raw;
    for (std::size_t i = 0; i < profiles->size(); ++i) {
        auto profile = read_profile(*profiles->get(i), i);
        if (!profile) {
            return std::unexpected(fmt::format("TOML parse: {}", profile.error()));
        }
        raw.push_back(std::move(*profile));
    }
    std::vector<DevProfile> out;
    for (const auto& p : raw) {
        // For example, "0A1B" decodes to the two bytes 0x0A and 0x1B; "0A" decodes to one byte and
        // is rejected with "got 1".
        const auto qzt = decode_hex(as_text(p.qzt_id));
        if (!qzt) {
            return std::unexpected(fmt::format("QZT ID hex: {}", qzt.error()));
        }
        if (qzt->size() != 2) {
            return std::unexpected(fmt::format("QZT ID must be 2 bytes, got {}", qzt->size()));
        }
        DevProfile profile;
        profile.qzt_id = {(*qzt)[0], (*qzt)[1]};
        // Pairs each hex text with its DevProfile slot; a bad key returns key16_from_hex's error
        // as it is, without naming the key or the profile.
        for (const auto& [hex, slot] :
             {std::pair{&p.s_enc, &profile.s_enc}, std::pair{&p.s_mac, &profile.s_mac},
              std::pair{&p.s_dek, &profile.s_dek}}) {
            const auto key = key16_from_hex(as_text(*hex));
            if (!key) {
                return std::unexpected(key.error());
            }
            *slot = *key;
        }
        out.push_back(std::move(profile));
    }
    return out;
}

// The first candidate that reads as UTF-8 decides the result: later candidates are never opened,
// even when that file fails to parse, in which case a warning is logged and the list is empty.
// Only when no candidate is readable is the not-found warning logged.
std::vector<DevProfile> load_dev_profiles(std::span<const std::filesystem::path> candidates) {
    for (const auto& path : candidates) {
        const auto text = read_text(path);
        if (!text) {
            continue;
        }
        auto profiles = parse_dev_profiles(as_text(*text));
        if (!profiles) {
            warn_parse_failure(path, profiles.error());
            return {};
        }
        return std::move(*profiles);
    }
    warn_not_found();
    return {};
}

std::vector<std::filesystem::path> dev_profile_candidates() {
    // The working-directory copy comes first, so it takes precedence over the shipped one.
    std::vector<std::filesystem::path> candidates = {"./data/dev_profiles.toml"};
    // Without its folder (the system does not say where the program lies) the second
    // candidate is left out, as one that cannot be read would be.
    if (const auto shipped = platform::shipped_data_folder()) {
        candidates.push_back(*shipped / "dev_profiles.toml");
    }
    return candidates;
}

// Linear scan in which the first match wins. The result holds S-ENC in bytes 0 to 15, S-MAC in 16
// to 31 and S-DEK in 32 to 47, the offset run_factory_transition_with_profile reads the S-DEK
// from.
std::optional<DevProfileKeys> find_in_profiles(std::span<const DevProfile> profiles,
                                               std::span<const std::uint8_t, 2> qzt_id) {
    for (const auto& p : profiles) {
        if (p.qzt_id[0] == qzt_id[0] && p.qzt_id[1] == qzt_id[1]) {
            DevProfileKeys keys;
            std::copy(p.s_enc.begin(), p.s_enc.end(), keys.begin());
            std::copy(p.s_mac.begin(), p.s_mac.end(), keys.begin() + 16);
            std::copy(p.s_dek.begin(), p.s_dek.end(), keys.begin() + 32);
            return keys;
        }
    }
    return std::nullopt;
}

std::optional<DevProfileKeys> find_dev_profile(std::span<const std::uint8_t, 2> qzt_id) {
    // Built once under the language's initialisation guard, then only read.
    static const std::vector<DevProfile> profiles = [] {
        const auto candidates = dev_profile_candidates();
        return load_dev_profiles(candidates);
    }();
    return find_in_profiles(profiles, qzt_id);
}

}  // namespace pn::station
