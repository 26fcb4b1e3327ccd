/*
 * Decodes strict Base64 and hex into wiping buffers, encodes Base64, and validates, repairs, cuts
 * and trims UTF-8. A single decoder, utf8_sequence, reads every UTF-8 sequence, and validation,
 * lossy repair, trimming and the error-quoting helper all go through it, so they agree on what is
 * well formed. Base64 text is checked character by character first so that an error can name its
 * fault and offset. Only then is it handed to EVP_DecodeBlock, whose fully padded output is cut
 * back by the count of '='. Hex errors quote the offending character with the same helper.
 */
#include "pn/bytes/codec.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <climits>

namespace pn::bytes {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time: each byte maps to its 6-bit value, and -1 marks every byte outside the
// alphabet, '=' included, which the decoder handles before looking here.
constexpr std::array<std::int8_t, 256> make_base64_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
        values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}
constexpr auto kBase64Values = make_base64_values();

// The one UTF-8 decoder. One sequence at `i`: its code point and length (0 when it is not well
// formed), and in `consumed` how many bytes one U+FFFD stands for when it is not (the longest
// valid prefix of a sequence, at least 1).
struct Sequence {
    char32_t value;
    std::size_t length;
    std::size_t consumed;
};

// Requires i < bytes.size(). Lead bytes C2–DF take one continuation, E0–EF two and F0–F4 three.
// Bytes 80–C1 and F5–FF fail at once with consumed 1. Only the first continuation has a narrowed
// range.
Sequence utf8_sequence(ByteView bytes, std::size_t i) {
    const std::size_t n = bytes.size();
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
        return {b, 1, 1};
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t value = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        value = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        value = b & 0x0Fu;
        lo = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = b == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        value = b & 0x07u;
        lo = b == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        hi = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {0, 0, 1};
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        const std::uint8_t lower_bound = k == 0 ? lo : 0x80;
        const std::uint8_t upper_bound = k == 0 ? hi : 0xBF;
        if (j >= n || bytes[j] < lower_bound || bytes[j] > upper_bound) {
            // j - i counts the lead and the continuations that passed. So "E2 82" at the end of
            // the input gives consumed 2, and one U+FFFD covers both bytes.
            return {0, 0, j - i};
        }
        value = (value << 6) | (bytes[j] & 0x3Fu);
    }
    // E2 82 AC: value 0x02, then (0x02<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC, with length
    // 3.
    return {value, need + 1, need + 1};
}

struct CodePoint {
    char32_t value;
    std::size_t length;
};

std::optional<CodePoint> decode_at(ByteView bytes, std::size_t pos) {
    const auto seq = utf8_sequence(bytes, pos);
    if (seq.length == 0) {
        return std::nullopt;
    }
    return CodePoint{seq.value, seq.length};
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// A character as the error texts show it: in single quotes, control characters escaped.
std::string quoted_char(std::string_view text, std::size_t pos) {
    const auto bytes = bytes_of(text);
    const auto cp = decode_at(bytes, pos);
    if (!cp) {
        // A byte that starts no well-formed sequence is shown as one hex escape, so no partial
        // sequence is copied into the message.
        return fmt::format("'\\x{:02x}'", bytes[pos]);
    }
    switch (cp->value) {
        case U'\t':
            return "'\\t'";
        case U'\n':
            return "'\\n'";
        case U'\r':
            return "'\\r'";
        case U'\'':
            return "'\\''";
        case U'\\':
            return "'\\\\'";
        case U'\0':
            return "'\\0'";
        default:
            break;
    }
    if (cp->value < 0x20 || cp->value == 0x7F) {
        return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(cp->value));
    }
    return fmt::format("'{}'", text.substr(pos, cp->length));
}

}  // namespace

std::expected<SecureBytes, std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    }
    // EVP_DecodeBlock takes the length as an int.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(fmt::format("input of {} bytes too long", text.size()));
    }
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Only the last one or two characters of the text may be padding.
            const bool last = i + 1 == text.size();
            // Second-to-last counts only when the last character is '=' too. So "ab==" passes,
            // while "ab=c" fails at offset 2.
            const bool second_last = i + 2 == text.size() && text.back() == '=';
            if (!last && !second_last) {
                return std::unexpected(fmt::format("misplaced padding '=' at offset {}", i));
            }
            ++padding;
            continue;
        }
        if (kBase64Values[c] < 0) {
            return std::unexpected(
                fmt::format("invalid character {} at offset {}", quoted_char(text, i), i));
        }
    }
    if (padding > 0) {
        // The bits of the last symbol that fall past the last byte must be zero.
        const std::size_t last = text.size() - padding - 1;
        const auto value = kBase64Values[static_cast<unsigned char>(text[last])];
        const int mask = padding == 1 ? 0x03 : 0x0F;
        if ((value & mask) != 0) {
            return std::unexpected(fmt::format("non-zero trailing bits at offset {}", last));
        }
    }
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padded groups included, so the buffer
    // is sized in full and the padding count is cut afterwards. "QQ==" yields 3 bytes, which are
    // resized to 1.
    SecureBytes out(text.size() / 4 * 3);
    if (!text.empty()) {
        const int n =
            ::EVP_DecodeBlock(out.data(), bytes_of(text).data(), static_cast<int>(text.size()));
        if (n < 0 || static_cast<std::size_t>(n) != out.size()) {
            return std::unexpected(std::string("invalid input"));
        }
    }
    out.resize(out.size() - padding);
    return out;
}

std::string base64_encode(ByteView bytes) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the +1; resizing to n drops it. 4 bytes
    // reserve 9 characters and keep 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                    static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

bool is_valid_utf8(ByteView bytes) {
    return utf8_valid_up_to(bytes) == bytes.size();
}

// Stops at the first ill-formed sequence and returns its offset, e.g. "ab\xFF" gives 2.
std::size_t utf8_valid_up_to(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto seq = utf8_sequence(bytes, i);
        if (seq.length == 0) {
            return i;
        }
        i += seq.length;
    }
    return i;
}

std::string utf8_lossy(ByteView bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    // The exact size first: a buffer that grew would leave a copy of the text (a token) behind.
    std::size_t size = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto seq = utf8_sequence(bytes, i);
        // Both passes step by consumed with the same decoder, so this count matches the second
        // pass exactly. A truncated "F0 9F" counts 3 bytes for the 2 it consumes.
        size += seq.length > 0 ? seq.length : kReplacement.size();
        i += seq.consumed;
    }
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto seq = utf8_sequence(bytes, i);
        if (seq.length > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), seq.length);
        } else {
            out.append(kReplacement);
        }
        i += seq.consumed;
    }
    return out;
}

// Expects valid UTF-8. It steps back from max_bytes over continuation bytes until text[end] starts
// a character. "aé" (61 C3 A9) with max_bytes 2 sees A9 at index 2, steps to 1 and gives "a".
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    std::size_t end = max_bytes;
    // text[end] is in range because the text is longer than max_bytes here.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;  // text[end] continues the character before it
    }
    return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    const auto bytes = bytes_of(text);
    std::size_t begin = 0;
    // The front scan stops at the first character that is not white space, or at any ill-formed
    // sequence.
    while (begin < bytes.size()) {
        const auto cp = decode_at(bytes, begin);
        if (!cp || !is_unicode_whitespace(cp->value)) {
            break;
        }
        begin += cp->length;
    }
    std::size_t end = bytes.size();
    while (end > begin) {
        // Step back to the lead byte of the last sequence.
        std::size_t lead = end - 1;
        while (lead > begin && (bytes[lead] & 0xC0) == 0x80) {
            --lead;
        }
        // Decoding only up to end, and requiring the sequence to finish exactly at end, stops at a
        // stray byte. A trailing E3 80 80 steps back to E3, decodes U+3000 of length 3, and end
        // moves to E3.
        const auto cp = decode_at(bytes.subspan(0, end), lead);
        if (!cp || lead + cp->length != end || !is_unicode_whitespace(cp->value)) {
            break;
        }
        end = lead;
    }
    return text.substr(begin, end - begin);
}

// Only ASCII digits and letters count; any other char, including bytes above 0x7F, gives nothing.
std::optional<std::uint8_t> hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

std::expected<SecureBytes, std::string> decode_hex(std::string_view text) {
    // Odd length is rejected before any character is examined, so "0g1" reports the digit count,
    // not 'g'.
    if (text.size() % 2 != 0) {
        return std::unexpected(std::string("Odd number of digits"));
    }
    SecureBytes out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto hi = hex_digit_value(text[i]);
        const auto lo = hex_digit_value(text[i + 1]);
        if (!hi || !lo) {
            // If the high digit is valid, the low one is at fault, so "0O" reports position 1.
            const std::size_t bad = hi ? i + 1 : i;
            // The character is no hex digit, so no part of a key: it shows the typo ('O' for '0').
            return std::unexpected(
                fmt::format("Invalid character {} at position {}", quoted_char(text, bad), bad));
        }
        // The first digit of a pair is the high nibble: "1b" gives 0x1B.
        out[i / 2] = static_cast<std::uint8_t>((*hi << 4) | *lo);
    }
    return out;
}

}  // namespace pn::bytes
