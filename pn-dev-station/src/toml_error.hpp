// The text of a TOML syntax error. The reader's own description quotes the input (a key or a
// constant written as a bare number appears whole), so only its kind of fault and the position
// are kept: "Error while parsing <scope> at line L, column C".
#pragma once

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace pn::station {

inline std::string toml_error_text(const toml::parse_error& error) {
    constexpr std::string_view kLead = "Error while parsing ";
    const std::string_view description = error.description();
    std::string_view kind = "TOML syntax error";
    if (description.starts_with(kLead)) {
        const auto end = description.find(':', kLead.size());
        const auto scope = description.substr(kLead.size(), end - kLead.size());
        // The scope is one of the reader's fixed words ("key-value pair", "decimal integer").
        const bool fixed_words =
            end != std::string_view::npos && !scope.empty() &&
            std::all_of(scope.begin(), scope.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || c == ' ' || c == '-'; });
        if (fixed_words) {
            kind = description.substr(0, end);
        }
    }
    const auto& pos = error.source().begin;
    return fmt::format("{} at line {}, column {}", kind, pos.line, pos.column);
}

}  // namespace pn::station
