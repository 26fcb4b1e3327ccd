// TOML documents that hold secrets (keys, the derivation constant): error texts without an
// excerpt of the input, and wiping the parsed document.
#pragma once

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "pn/bytes/secure.hpp"

namespace pn::station {

// The text of a TOML syntax error. The reader's own description quotes the input (a key or a
// constant written as a bare number appears whole), so only its kind of fault and the position
// are kept: "Error while parsing <scope> at line L, column C".
inline std::string toml_error_text(const toml::parse_error& error) {
    constexpr std::string_view kLead = "Error while parsing ";
    const std::string_view description = error.description();
    std::string_view kind = "TOML syntax error";
    if (description.starts_with(kLead)) {
        const auto end = description.find(':', kLead.size());
        const auto scope = description.substr(kLead.size(), end - kLead.size());
        // The scope is one of the reader's fixed words ("key-value pair", "decimal integer").
        const bool fixed_words = end != std::string_view::npos && !scope.empty() &&
                                 std::all_of(scope.begin(), scope.end(), [](char c) {
                                     return (c >= 'a' && c <= 'z') || c == ' ' || c == '-';
                                 });
        if (fixed_words) {
            kind = description.substr(0, end);
        }
    }
    const auto& pos = error.source().begin;
    return fmt::format("{} at line {}, column {}", kind, pos.line, pos.column);
}

// Wipes every string value of the document (the reader's own buffers are out of reach).
inline void wipe_strings(toml::node& node) {
    if (auto* table = node.as_table()) {
        for (auto&& [key, value] : *table) {
            wipe_strings(value);
        }
    } else if (auto* array = node.as_array()) {
        for (auto& value : *array) {
            wipe_strings(value);
        }
    } else if (auto* text = node.as_string()) {
        bytes::wipe_string(text->get());
    }
}

// Wipes the document's strings when the scope ends, on every path.
class DocumentWipe {
  public:
    explicit DocumentWipe(toml::table& doc) : doc_(doc) {}
    DocumentWipe(const DocumentWipe&) = delete;
    DocumentWipe& operator=(const DocumentWipe&) = delete;
    ~DocumentWipe() { wipe_strings(doc_); }

  private:
    toml::table& doc_;
};

}  // namespace pn::station
