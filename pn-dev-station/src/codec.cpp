/*
 * Provides the text codecs used by the station. base64_decode_strict checks length, alphabet,
 * padding position and trailing bits before decoding with OpenSSL into a secure buffer.
 * base64_encode also uses OpenSSL. A UTF-8 decoder that refuses overlong forms, surrogates and
 * values above U+10FFFF backs validation, whitespace trimming and the quoting of a bad character
 * in error texts. decode_hex turns digit pairs into a secure buffer.
 */
#include "codec.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <climits>

namespace pn::station::codec {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value and every other byte, '=' included, to -1; padding is handled
// apart.
constexpr std::array<std::int8_t, 256> make_base64_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
        values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}
constexpr auto kBase64Values = make_base64_values();

// One UTF-8 sequence at `pos` of valid text: its code point and its length.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

// Precondition: pos < bytes.size(). For example, E2 82 AC decodes to 0x20AC with length 3, while
// C0 80 yields 0, below the minimum of 0x80, and is refused as overlong.
std::optional<CodePoint> decode_at(transport::ByteView bytes, std::size_t pos) {
    const std::uint8_t lead = bytes[pos];
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1Fu;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0Fu;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07u;
        min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Refuses a sequence cut off by the end of the bytes instead of reading past it.
    if (length > bytes.size() - pos) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t b = bytes[pos + i];
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (b & 0x3Fu);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{value, length};
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

transport::ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A character as the error texts show it: in single quotes, control characters escaped.
std::string quoted_char(std::string_view text, std::size_t pos) {
    const auto bytes = bytes_of(text);
    const auto cp = decode_at(bytes, pos);
    if (!cp) {
        // A byte that starts no valid sequence is shown as a hex escape, such as '\x80'.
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

std::expected<scp03::SecureBytes, std::string> base64_decode_strict(std::string_view text) {
    // An empty text passes every check and decodes to an empty buffer.
    if (text.size() % 4 != 0) {
        return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    }
    // EVP_DecodeBlock takes an int length, so longer input is refused here.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::unexpected(fmt::format("input of {} bytes too long", text.size()));
    }
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // Only the last one or two characters of the text may be padding.
            const bool last = i + 1 == text.size();
            // A '=' in the second-to-last place is allowed only when the last character is '='
            // too: "QQ==" passes, while "QQ=A" fails at offset 2.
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
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, counting padding places as zero
    // bytes. The padding count is therefore cut off afterwards.
    scp03::SecureBytes out(text.size() / 4 * 3);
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

std::string base64_encode(transport::ByteView bytes) {
    // The extra byte holds the NUL that EVP_EncodeBlock writes. For example, 4 input bytes get a
    // 9-byte buffer, the call returns 8, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                    static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// An empty input counts as valid.
bool is_valid_utf8(transport::ByteView bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto cp = decode_at(bytes, pos);
        if (!cp) {
            return false;
        }
        pos += cp->length;
    }
    return true;
}

// Trims whole code points from both ends and stops at the first invalid sequence. An
// all-whitespace text comes back empty.
std::string_view trim_unicode_whitespace(std::string_view text) {
    const auto bytes = bytes_of(text);
    std::size_t begin = 0;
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
        // Decoding within [0, end) keeps a sequence from reaching into bytes already trimmed off.
        // A lead whose sequence does not end exactly at end stops the trim.
        const auto cp = decode_at(bytes.subspan(0, end), lead);
        if (!cp || lead + cp->length != end || !is_unicode_whitespace(cp->value)) {
            break;
        }
        end = lead;
    }
    return text.substr(begin, end - begin);
}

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

std::expected<scp03::SecureBytes, std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::unexpected(std::string("Odd number of digits"));
    }
    scp03::SecureBytes out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto hi = hex_digit_value(text[i]);
        const auto lo = hex_digit_value(text[i + 1]);
        if (!hi || !lo) {
            // When the high digit is valid the low one is blamed, so "0G" reports position 1.
            const std::size_t bad = hi ? i + 1 : i;
            return std::unexpected(
                fmt::format("Invalid character {} at position {}", quoted_char(text, bad), bad));
        }
        // For example, "aF" gives 0xAF.
        out[i / 2] = static_cast<std::uint8_t>((*hi << 4) | *lo);
    }
    return out;
}

}  // namespace pn::station::codec
