/*
 * Parses a TOML text into a VopaConfig and derives URLs and a timeout from it. parse_vopa_config
 * parses the document, then read_record checks the root table against kConfigKeys. Each KeySpec
 * pairs a key name with a reader that type-checks the node and stores it into the record. The
 * `vopa` entry recurses through read_section with kSectionKeys. Errors come back as text with a
 * source position, and the first failure stops the read; after success, optional keys that were
 * not seen get defaults, chosen by their index in the key arrays.
 */
#include "pn/station/vopa_config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "pn/bytes/codec.hpp"
#include "toml_document.hpp"

namespace pn::station {
namespace {

// Builds the position suffix that ends every error message in this file.
std::string at(const toml::source_position& pos) {
    return fmt::format("at line {}, column {}", pos.line, pos.column);
}

// Names the node's TOML type for error text; the none case falls through to "nothing".
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "string";
        case toml::node_type::integer:
            return "integer";
        case toml::node_type::floating_point:
            return "floating-point number";
        case toml::node_type::boolean:
            return "boolean";
        case toml::node_type::table:
            return "table";
        case toml::node_type::array:
            return "array";
        case toml::node_type::date:
            return "date";
        case toml::node_type::time:
            return "time";
        case toml::node_type::date_time:
            return "date-time";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

std::string type_error(std::string_view key, std::string_view expected, const toml::node& node,
                       const toml::source_position& pos) {
    return fmt::format("invalid type for `{}`: expected {}, found {} {}", key, expected,
                       type_name(node), at(pos));
}

// One known key of a record: how to read its value into the record.
template <typename Record>
struct KeySpec {
    std::string_view name;
    bool required;
    // A plain function pointer, so the captureless lambdas in the key tables convert to it. It
    // returns an error text, or nullopt after storing the value.
    std::optional<std::string> (*read)(Record&, std::string_view key, const toml::node&,
                                       const toml::source_position&);
};

// Stores only on success; on a type mismatch `out` keeps its previous value.
std::optional<std::string> read_string(std::string& out, std::string_view key,
                                       const toml::node& node, const toml::source_position& pos) {
    const auto* value = node.as_string();
    if (value == nullptr) {
        return type_error(key, "a string", node, pos);
    }
    out = value->get();
    return std::nullopt;
}

std::optional<std::string> read_bool(bool& out, std::string_view key, const toml::node& node,
                                     const toml::source_position& pos) {
    const auto* value = node.as_boolean();
    if (value == nullptr) {
        return type_error(key, "a boolean", node, pos);
    }
    out = value->get();
    return std::nullopt;
}

std::optional<std::string> read_u64(std::uint64_t& out, std::string_view key,
                                    const toml::node& node, const toml::source_position& pos) {
    const auto* value = node.as_integer();
    if (value == nullptr) {
        return type_error(key, "a non-negative integer", node, pos);
    }
    // TOML integers are signed 64-bit, so negatives are rejected before the cast; every
    // non-negative int64 value fits in uint64_t.
    if (value->get() < 0) {
        return fmt::format("invalid value for `{}`: expected a non-negative integer, found {} {}",
                           key, value->get(), at(pos));
    }
    out = static_cast<std::uint64_t>(value->get());
    return std::nullopt;
}

std::optional<std::string> read_constant(pn::bytes::SecureArray<16>& out, std::string_view key,
                                         const toml::node& node, const toml::source_position& pos) {
    const auto* value = node.as_string();
    if (value == nullptr) {
        return type_error(key, "a string of 32 hex digits", node, pos);
    }
    // The value is a secret: the error says what is wrong, never what was written.
    const std::string& text = value->get();
    // Built once, so the length check and any bad digit pair return the same text.
    const auto bad =
        fmt::format("invalid value for `{}`: expected 32 hex digits (16 bytes) {}", key, at(pos));
    if (text.size() != 32) {
        return bad;
    }
    pn::bytes::SecureArray<16> parsed;
    // Two hex digits per byte, high nibble first: the pair "a3" becomes 0xA3. The length check
    // above keeps text[2 * i + 1] in range for i up to 15.
    for (std::size_t i = 0; i < 16; ++i) {
        const auto hi = pn::bytes::hex_digit_value(text[2 * i]);
        const auto lo = pn::bytes::hex_digit_value(text[2 * i + 1]);
        if (!hi || !lo) {
            return bad;
        }
        parsed[i] = static_cast<std::uint8_t>((*hi << 4) | *lo);
    }
    // The sample file's placeholder: a real constant is never all zero.
    if (std::all_of(parsed.begin(), parsed.end(), [](std::uint8_t b) { return b == 0; })) {
        return fmt::format(
            "invalid value for `{}`: all zero, a placeholder; set the key service's value {}", key,
            at(pos));
    }
    // Assigned only after every check passes, so a rejected value leaves the record untouched.
    out = parsed;
    return std::nullopt;
}

// Index order matters: read_section tests seen[1], seen[2] and seen[3] for station_id,
// container_type_id and key_bundle_type, so reordering this array must update those indices.
const std::array<KeySpec<VopaSection>, 5> kSectionKeys = {{
    {"url", true,
     [](VopaSection& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.url, k, n, p);
     }},
    {"station_id", false,
     [](VopaSection& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.station_id, k, n, p);
     }},
    {"container_type_id", false,
     [](VopaSection& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.container_type_id, k, n, p);
     }},
    {"key_bundle_type", false,
     [](VopaSection& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.key_bundle_type, k, n, p);
     }},
    {"seed_derivation_constant", true,
     [](VopaSection& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_constant(r.seed_derivation_constant, k, n, p);
     }},
}};

// Declared ahead so that the `vopa` entry of kConfigKeys can call it; it is defined after
// read_record, which it uses.
std::optional<std::string> read_section(VopaSection& out, std::string_view key,
                                        const toml::node& node, const toml::source_position& pos);

// Index order matters: parse_vopa_config tests seen[7] for accept_invalid_certs and seen[8] for
// signing_pubkey_path.
const std::array<KeySpec<VopaConfig>, 10> kConfigKeys = {{
    {"iam_base_url", true,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.iam_base_url, k, n, p);
     }},
    {"iam_client_id", true,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.iam_client_id, k, n, p);
     }},
    {"iam_realm", true,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.iam_realm, k, n, p);
     }},
    {"ca_certificate_path", true,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.ca_certificate_path, k, n, p);
     }},
    {"client_certificate_path", true,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.client_certificate_path, k, n, p);
     }},
    {"client_key_path", true,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.client_key_path, k, n, p);
     }},
    {"http_timeout_ms", true,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_u64(r.http_timeout_ms, k, n, p);
     }},
    {"accept_invalid_certs", false,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_bool(r.accept_invalid_certs, k, n, p);
     }},
    {"signing_pubkey_path", false,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_string(r.signing_pubkey_path, k, n, p);
     }},
    {"vopa", true,
     [](VopaConfig& r, std::string_view k, const toml::node& n, const toml::source_position& p) {
         return read_section(r.vopa, k, n, p);
     }},
}};

bool before(const toml::source_position& a, const toml::source_position& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Reads the known keys of `table` in file order; then reports the first absent required key in
// record order. `seen` tells the caller which optional keys still need their default.
template <typename Record, std::size_t N>
std::optional<std::string> read_record(Record& out, const toml::table& table,
                                       const std::array<KeySpec<Record>, N>& specs,
                                       std::array<bool, N>& seen, std::string_view where) {
    struct Entry {
        std::size_t spec;
        const toml::node* node;
        toml::source_position pos;
    };
    std::vector<Entry> entries;
    // Keys with no matching spec are skipped without error. The table's iteration order is not
    // file order, hence the sort below.
    for (const auto& [key, node] : table) {
        for (std::size_t i = 0; i < N; ++i) {
            if (key.str() == specs[i].name) {
                // A table written as [header] has its position at the header.
                auto pos = key.source().begin;
                // Falls back to the node's own start when the key carries no position.
                if (!pos) {
                    pos = node.source().begin;
                }
                entries.push_back(Entry{i, &node, pos});
            }
        }
    }
    // Sorting by position makes the reported error the earliest one in the file; stable_sort keeps
    // entries with equal positions in iteration order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return before(a.pos, b.pos); });
    for (const auto& entry : entries) {
        // Stops at the first reader error, so `out` may already hold values from keys read before
        // it. Both callers read into a local record and discard it on error.
        if (auto error =
                specs[entry.spec].read(out, specs[entry.spec].name, *entry.node, entry.pos)) {
            return error;
        }
        seen[entry.spec] = true;
    }
    // Runs only after every present key has been read cleanly, so type errors are reported before
    // missing fields. Among missing keys, the first in spec order is named.
    for (std::size_t i = 0; i < N; ++i) {
        if (specs[i].required && !seen[i]) {
            // `where` is appended as given: " in [vopa]" yields "missing field `url` in [vopa]",
            // while the top level passes an empty suffix.
            return fmt::format("missing field `{}`{}", specs[i].name, where);
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_section(VopaSection& out, std::string_view key,
                                        const toml::node& node, const toml::source_position& pos) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        return type_error(key, "struct VopaSection", node, pos);
    }
    // Reads into a local record, so `out` only changes when the whole section succeeds.
    VopaSection section;
    std::array<bool, kSectionKeys.size()> seen{};
    if (auto error = read_record(section, *table, kSectionKeys, seen, " in [vopa]")) {
        return error;
    }
    // Index 1 is station_id in kSectionKeys; indices 2 and 3 below are container_type_id and
    // key_bundle_type.
    if (!seen[1]) {
        section.station_id = default_station_id();
    }
    if (!seen[2]) {
        section.container_type_id = default_container_type_id();
    }
    if (!seen[3]) {
        section.key_bundle_type = default_key_bundle_type();
    }
    out = std::move(section);
    return std::nullopt;
}

}  // namespace

std::string default_signing_pubkey_path() {
    return "data/corvane_signing_pubkey.pem";
}
std::string default_station_id() {
    return "TPS-01";
}
std::string default_container_type_id() {
    return "0x0900";
}
std::string default_key_bundle_type() {
    return "dev";
}

std::expected<VopaConfig, std::string> parse_vopa_config(std::string_view text) {
    toml::table root;
    // Constructed before the try, so it is in scope on every return below, including the
    // parse-error one.
    const DocumentWipe wipe{root};  // it holds the derivation constant
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        // A parse failure is turned into text by toml_error_text, so no exception leaves this
        // function.
        return std::unexpected(toml_error_text(error));
    }
    VopaConfig config;
    std::array<bool, kConfigKeys.size()> seen{};
    // The empty `where` makes a missing top-level key read just "missing field `name`".
    if (auto error = read_record(config, root, kConfigKeys, seen, "")) {
        return std::unexpected(std::move(*error));
    }
    // Index 7 is accept_invalid_certs in kConfigKeys; an absent key means false.
    if (!seen[7]) {
        config.accept_invalid_certs = false;
    }
    // Index 8 is signing_pubkey_path in kConfigKeys.
    if (!seen[8]) {
        config.signing_pubkey_path = default_signing_pubkey_path();
    }
    return config;
}

// Joins the fields with a single slash: iam_base_url `B` and iam_realm `R` give
// `B/R/protocol/openid-connect/token`. Neither field is trimmed here.
std::string token_url_of(const VopaConfig& config) {
    return fmt::format("{}/{}/protocol/openid-connect/token", config.iam_base_url,
                       config.iam_realm);
}

// Strips every trailing slash, so "x//" becomes "x" and "/" becomes an empty string.
std::string base_url_of(const VopaConfig& config) {
    std::string url = config.vopa.url;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

std::chrono::milliseconds effective_http_timeout(std::uint64_t http_timeout_ms) {
    // Zero means unset and maps to kDefaultHttpTimeout.
    if (http_timeout_ms == 0) {
        return kDefaultHttpTimeout;
    }
    // Far beyond any sane value, but keeps the duration representable.
    constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    // Clamping to the largest count a milliseconds duration holds keeps the cast to int64 from
    // going negative.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(http_timeout_ms, kMax)));
}

}  // namespace pn::station
