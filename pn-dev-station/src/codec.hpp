// Strict Base64 and hex decoding, and the UTF-8 checks the seed text needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pn/scp03/secure.hpp"
#include "pn/transport/bytes.hpp"

namespace pn::station::codec {

// RFC 4648 section 4 with '=' padding, nothing tolerated: the length must be a multiple of 4, no
// character outside the alphabet (no blanks or line breaks), '=' only as the last one or two
// characters, and the bits after the last encoded byte zero. The error names the fault and its
// offset. The decoded bytes may be secret, so they come back in a wiping buffer.
std::expected<scp03::SecureBytes, std::string> base64_decode_strict(std::string_view text);

// Standard alphabet with '=' padding.
std::string base64_encode(transport::ByteView bytes);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(transport::ByteView bytes);

// The text without white space (Unicode White_Space) at either end. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The value of one hex digit (0-9, A-F, a-f), or nothing.
std::optional<std::uint8_t> hex_digit_value(char c);

// Hex text, two digits per byte, any case, nothing else. Fails with "Odd number of digits" or
// "Invalid character {:?} at position {}" (the character in single quotes, offset from 0).
std::expected<scp03::SecureBytes, std::string> decode_hex(std::string_view text);

}  // namespace pn::station::codec
