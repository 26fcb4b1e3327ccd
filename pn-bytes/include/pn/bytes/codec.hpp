// Strict Base64 and hex decoding, and the UTF-8 checks the seed text needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"

namespace pn::bytes {

// RFC 4648 section 4 with '=' padding, nothing tolerated: the length must be a multiple of 4, no
// character outside the alphabet (no blanks or line breaks), '=' only as the last one or two
// characters, and the bits after the last encoded byte zero. The error names the fault and its
// offset. The decoded bytes may be secret, so they come back in a wiping buffer.
std::expected<SecureBytes, std::string> base64_decode_strict(std::string_view text);

// Standard alphabet with '=' padding.
std::string base64_encode(ByteView bytes);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(ByteView bytes);

// How many leading bytes form well-formed UTF-8.
std::size_t utf8_valid_up_to(ByteView bytes);

// The text with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string utf8_lossy(ByteView bytes);

// The longest start of `text` (valid UTF-8) of at most `max_bytes` bytes that ends between two
// characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The text without white space (Unicode White_Space) at either end. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The value of one hex digit (0-9, A-F, a-f), or nothing.
std::optional<std::uint8_t> hex_digit_value(char c);

// Hex text, two digits per byte, any case, nothing else. Fails with "Odd number of digits" or
// "Invalid character {} at position {}": the first character that is no hex digit in single
// quotes (control characters escaped, a byte that starts no UTF-8 character as '\xNN'), and its
// byte offset from 0.
std::expected<SecureBytes, std::string> decode_hex(std::string_view text);

}  // namespace pn::bytes
