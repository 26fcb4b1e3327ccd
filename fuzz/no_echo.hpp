// The check the text-reader targets share: an error text must not repeat a value of the input
// (values may be secrets; errors give positions). A stretch of the input found in the error is
// an echo when the reader, given the input with that stretch's letters and digits shifted
// (a->b, 7->8), repeats the shifted stretch too; the reader's own phrases do not shift.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pn::fuzz {

// Shorter stretches are not checked: a few bytes match a changed text by chance.
inline constexpr std::size_t kEchoWindow = 8;

inline bool is_structural(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '=' ||
           c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '#';
}

// Marks the bytes of key names, which an error may name: a run of non-structural bytes
// followed, after one closing quote and blanks, by '=', ':' or ']' (TOML keys and table
// headers, JSON member names).
inline std::vector<bool> key_mask(std::string_view input) {
    std::vector<bool> mask(input.size(), false);
    std::size_t i = 0;
    while (i < input.size()) {
        if (is_structural(input[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < input.size() && !is_structural(input[end])) {
            ++end;
        }
        std::size_t next = end;
        if (next < input.size() && (input[next] == '"' || input[next] == '\'')) {
            ++next;
        }
        while (next < input.size() && (input[next] == ' ' || input[next] == '\t')) {
            ++next;
        }
        if (next < input.size() &&
            (input[next] == '=' || input[next] == ':' || input[next] == ']')) {
            for (std::size_t k = i; k < end; ++k) {
                mask[k] = true;
            }
        }
        i = end;
    }
    return mask;
}

inline char shifted(char c) {
    if (c >= 'a' && c <= 'z') {
        return c == 'z' ? 'a' : static_cast<char>(c + 1);
    }
    if (c >= 'A' && c <= 'Z') {
        return c == 'Z' ? 'A' : static_cast<char>(c + 1);
    }
    if (c >= '0' && c <= '9') {
        return c == '9' ? '0' : static_cast<char>(c + 1);
    }
    return c;
}

// Numbers are not secrets; a reader may say which one it refused.
inline bool is_number(std::string_view window) {
    for (const char c : window) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '_' || c == '.')) {
            return false;
        }
    }
    return true;
}

// Aborts when `error` (the reader's text for `input`) echoes a value stretch of the input.
// `reread` runs the reader again and returns its error text, or nothing when it succeeds.
template <class Reread>
void expect_no_echo(std::string_view input, std::string_view error, Reread&& reread) {
    if (error.size() < kEchoWindow || input.size() < kEchoWindow) {
        return;
    }
    const std::vector<bool> keys = key_mask(input);
    for (std::size_t i = 0; i + kEchoWindow <= input.size(); ++i) {
        const std::string_view window = input.substr(i, kEchoWindow);
        bool value = true;
        bool shifts = false;
        for (std::size_t k = i; k < i + kEchoWindow; ++k) {
            value = value && !keys[k];
            shifts = shifts || shifted(input[k]) != input[k];
        }
        if (!value || !shifts || is_number(window) ||
            error.find(window) == std::string_view::npos) {
            continue;
        }
        std::string changed(input);
        for (std::size_t k = i; k < i + kEchoWindow; ++k) {
            changed[k] = shifted(changed[k]);
        }
        const std::optional<std::string> again = reread(std::string_view(changed));
        if (again &&
            again->find(std::string_view(changed).substr(i, kEchoWindow)) != std::string::npos) {
            std::fprintf(stderr, "error text repeats the input at offset %zu: %.*s\n", i,
                         static_cast<int>(error.size()), error.data());
            std::abort();
        }
    }
}

}  // namespace pn::fuzz
