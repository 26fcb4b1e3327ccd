// The check the text-reader targets share: an error text must not repeat a value of the input
// (values may be secrets; errors give positions), and may name only the keys the reader itself
// knows. A stretch of the input found in the error is an echo when the reader, given the input
// with that stretch's letters and digits shifted (a->b, 7->8), repeats the shifted stretch too;
// the reader's own phrases do not shift. Short echoes are caught where the error quotes them: a
// name in backticks must be a known one, and a character in single quotes must not follow a
// change of that character in the input (save the hex decoder's one character that is no hex
// digit).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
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

using KnownNames = std::span<const std::string_view>;

inline bool is_known(KnownNames known, std::string_view name) {
    return std::find(known.begin(), known.end(), name) != known.end();
}

// Marks the bytes of the known key names, which an error may name: a run of non-structural bytes
// equal to a known name and followed, after one closing quote and blanks, by '=', ':' or ']'
// (TOML keys and table headers, JSON member names). Unknown names count as values.
inline std::vector<bool> key_mask(std::string_view input, KnownNames known) {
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
            (input[next] == '=' || input[next] == ':' || input[next] == ']') &&
            is_known(known, input.substr(i, end - i))) {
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

[[noreturn]] inline void report_echo(const char* what, std::size_t offset, std::string_view error) {
    std::fprintf(stderr, "error text repeats the input (%s) at offset %zu: %.*s\n", what, offset,
                 static_cast<int>(error.size()), error.data());
    std::abort();
}

// Every `name` of the error must be one the reader knows.
inline void expect_known_names(std::string_view error, KnownNames known) {
    std::size_t at = 0;
    while ((at = error.find('`', at)) != std::string_view::npos) {
        const std::size_t end = error.find('`', at + 1);
        if (end == std::string_view::npos) {
            return;
        }
        if (!is_known(known, error.substr(at + 1, end - at - 1))) {
            report_echo("a name the reader does not know", at, error);
        }
        at = end + 1;
    }
}

// The input with the character of `length` bytes at `at` changed into another of the same
// length: letters and digits shift, a multi-byte character changes its last byte (which keeps
// it well-formed); nothing for other characters.
inline std::optional<std::string> with_changed_char(std::string_view input, std::size_t at,
                                                    std::size_t length) {
    std::string changed(input);
    if (length == 1) {
        if (shifted(changed[at]) == changed[at]) {
            return std::nullopt;
        }
        changed[at] = shifted(changed[at]);
    } else {
        changed[at + length - 1] = static_cast<char>(changed[at + length - 1] ^ 1);
    }
    return changed;
}

// Length of the UTF-8 character that starts with `lead`, 0 for a byte that starts none.
inline std::size_t utf8_length(unsigned char lead) {
    return lead < 0x80             ? 1
           : (lead & 0xE0) == 0xC0 ? 2
           : (lead & 0xF0) == 0xE0 ? 3
           : (lead & 0xF8) == 0xF0 ? 4
                                   : 0;
}

// The one text that may quote a character of the input: the hex decoder's
// "Invalid character 'c' at position n" names the first character that is no hex digit, which
// cannot be part of a key and shows the operator the typo. Quoting a hex digit there is an echo.
inline bool is_hex_decoder_quote(std::string_view error, std::size_t at, std::size_t length) {
    constexpr std::string_view kBefore = "Invalid character ";
    constexpr std::string_view kAfter = " at position ";
    if (at < kBefore.size() || error.substr(at - kBefore.size(), kBefore.size()) != kBefore ||
        error.substr(at + length + 2, kAfter.size()) != kAfter) {
        return false;
    }
    const char c = error[at + 1];
    const bool hex_digit =
        length == 1 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (hex_digit) {
        report_echo("a hex digit", at, error);
    }
    return true;
}

// A character quoted alone ('G') must not come from the input: the reader, given the input with
// one occurrence of that character changed, must not quote the changed one.
template <class Reread>
void expect_no_quoted_char(std::string_view input, std::string_view error,
                           const std::vector<bool>& keys, Reread& reread) {
    for (std::size_t at = 0; at + 2 < error.size(); ++at) {
        if (error[at] != '\'') {
            continue;
        }
        const std::size_t length = utf8_length(static_cast<unsigned char>(error[at + 1]));
        if (length == 0 || at + 1 + length >= error.size() || error[at + 1 + length] != '\'') {
            continue;
        }
        if (is_hex_decoder_quote(error, at, length)) {
            continue;
        }
        const std::string_view quoted = error.substr(at + 1, length);
        for (std::size_t i = input.find(quoted); i != std::string_view::npos;
             i = input.find(quoted, i + 1)) {
            if (keys[i]) {
                continue;
            }
            const auto changed = with_changed_char(input, i, length);
            if (!changed) {
                break;
            }
            const std::optional<std::string> again = reread(std::string_view(*changed));
            const std::string requoted = "'" + changed->substr(i, length) + "'";
            if (again && again->find(requoted) != std::string::npos) {
                report_echo("a quoted character", i, error);
            }
        }
    }
}

// Aborts when `error` (the reader's text for `input`) echoes a value of the input or names a key
// outside `known`. `reread` runs the reader again and returns its error text, or nothing when it
// succeeds.
template <class Reread>
void expect_no_echo(std::string_view input, std::string_view error, KnownNames known,
                    Reread&& reread) {
    expect_known_names(error, known);
    const std::vector<bool> keys = key_mask(input, known);
    expect_no_quoted_char(input, error, keys, reread);
    if (error.size() < kEchoWindow || input.size() < kEchoWindow) {
        return;
    }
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
            report_echo("a value", i, error);
        }
    }
}

}  // namespace pn::fuzz
