/*
 * Tests derive_seed_keys, which turns the seed text received from the service into a key using a
 * 16-byte DerivationConstant. The error table shows the order of its checks: Base64 decoding, then
 * UTF-8 validity, then a 32-byte length, then trimming of white space at both ends and a recount,
 * then hex decoding pair by pair. Inputs are encoded with OpenSSL's Base64 rather than the decoder
 * under test, and the expected key comes from a separately computed vector. Upper and lower case
 * hex must give the same key, and a one-bit change in the constant must change it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ostream>
#include <string>

#include "pn/station/container_parser.hpp"

namespace pn::station {
namespace {

// Test constant, also in tests/vectors/seed_kdf.py.
DerivationConstant test_constant() {
    // The same 16 bytes are used by the vector script named above, so both sides derive from the
    // same constant.
    const std::uint8_t bytes[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                                    0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
    // The fixed-extent span makes the 16-byte size part of the constructor's type.
    return DerivationConstant(std::span<const std::uint8_t, 16>(bytes));
}

// Base64 through OpenSSL, so that the inputs do not depend on the decoder under test.
std::string b64(std::string_view raw) {
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a terminating
    // NUL. For 32 bytes that is 44 characters, plus 1 for the NUL, giving 45.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(raw.data()),
                                    static_cast<int>(raw.size()));
    // Cut to the returned count, which excludes the NUL.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// 32 hex characters, the exact length the derivation accepts.
constexpr std::string_view kSeedHex = "3f2a9c0e5b7d1e4f8a6c2b0d9e7f1a3c";

// Computed once by hand with tests/vectors/seed_kdf.py (Debian's /usr/bin/python3 with
// python3-cryptography 38: its SHA-256 and AES-CMAC) for kSeedHex and test_constant().
constexpr std::string_view kExpectedKey =
    "438a000beac9c62aba0ea7e4466244369ccc59b38db9d8a45e94bf425ba9e17d";

// Checking the encoding first ties the literal passed below to kSeedHex, so the expected key
// really belongs to this seed.
TEST(SeedDerivation, MatchesIndependentlyComputedKey) {
    // The printed Base64 of the script and our own encoding of the hex text agree.
    EXPECT_EQ(b64(kSeedHex), "M2YyYTljMGU1YjdkMWU0ZjhhNmMyYjBkOWU3ZjFhM2M=");
    const auto key =
        derive_seed_keys("M2YyYTljMGU1YjdkMWU0ZjhhNmMyYjBkOWU3ZjFhM2M=", test_constant());
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes::to_hex(*key), kExpectedKey);
}

// Upper-casing only letters keeps the length at 32; an identical key shows that hex digits are
// read regardless of case.
TEST(SeedDerivation, UpperAndLowerCaseHexGiveTheSameKey) {
    std::string upper(kSeedHex);
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const auto key = derive_seed_keys(b64(upper), test_constant());
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(bytes::to_hex(*key), kExpectedKey);
}

// Flipping the low bit of the last byte is enough to change the derived key.
TEST(SeedDerivation, KeyDependsOnTheConstant) {
    DerivationConstant other = test_constant();
    other[15] ^= 0x01;
    const auto key = derive_seed_keys(b64(kSeedHex), other);
    ASSERT_TRUE(key.has_value());
    EXPECT_NE(bytes::to_hex(*key), kExpectedKey);
}

// One row: the seed text exactly as received, and the exact error message expected for it.
struct SeedErrorCase {
    const char* name;
    std::string seed_text;  // as received from the service
    std::string error;
};

// Prints only the row name, so seeds holding raw or invalid bytes are not dumped into test output.
void PrintTo(const SeedErrorCase& row, std::ostream* os) {
    *os << row.name;
}

class SeedErrors : public ::testing::TestWithParam<SeedErrorCase> {};

TEST_P(SeedErrors, FailWithTheirText) {
    const auto key = derive_seed_keys(GetParam().seed_text, test_constant());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), GetParam().error);
}

// Replaces one character and keeps the length at 32, so the failure must come from hex decoding
// and not from a length check.
std::string with_char_at(std::size_t pos, char c) {
    std::string hex(kSeedHex);
    hex[pos] = c;
    return hex;
}

// Base64 offsets are character positions in the encoded text. With one '=' the last data character
// must have its low 2 bits zero, and with two, its low 4 bits. Byte lengths count before trimming:
// a leading blank plus 31 digits is 32 bytes, which passes the first length check, and trimming
// leaves 31. A no-break space (2 bytes) or an ideographic space (3 bytes) is trimmed the same way.
// Hex errors report the start of the failing pair: 'g' at 5 gives pos 4, and '-' at 31 gives pos
// 30.
INSTANTIATE_TEST_SUITE_P(
    Table, SeedErrors,
    ::testing::Values(
        // Base64 layer.
        SeedErrorCase{"missing_padding", "M2YyYTljMGU1YjdkMWU0ZjhhNmMyYjBkOWU3ZjFhM2M",
                      "base64 decode seed: invalid length 43 (not a multiple of 4)"},
        SeedErrorCase{"line_break_inside", "M2YyYTljMGU1YjdkMWU0ZjhhNmMy\njBkOWU3ZjFhM2M=",
                      "base64 decode seed: invalid character '\\n' at offset 28"},
        SeedErrorCase{"blank_inside", "M2YyYTljMGU1YjdkMWU0 jhhNmMyYjBkOWU3ZjFhM2M=",
                      "base64 decode seed: invalid character ' ' at offset 20"},
        SeedErrorCase{"trailing_newline", "M2YyYTljMGU1YjdkMWU0ZjhhNmMyYjBkOWU3ZjFhM2M=\n",
                      "base64 decode seed: invalid length 45 (not a multiple of 4)"},
        SeedErrorCase{"url_safe_alphabet", "M2YyYTljMGU1YjdkMWU0ZjhhNmMyYjBkOWU3ZjFh-2M=",
                      "base64 decode seed: invalid character '-' at offset 40"},
        SeedErrorCase{"padding_in_the_middle", "M2Yy=TljMGU1YjdkMWU0ZjhhNmMyYjBkOWU3ZjFhM2M=",
                      "base64 decode seed: misplaced padding '=' at offset 4"},
        SeedErrorCase{"padding_before_last_char", "M2YyYTljMGU1YjdkMWU0ZjhhNmMyYjBkOWU3ZjFhM2=M",
                      "base64 decode seed: misplaced padding '=' at offset 42"},
        SeedErrorCase{"non_zero_trailing_bits", "M2YyYTljMGU1YjdkMWU0ZjhhNmMyYjBkOWU3ZjFhM2N=",
                      "base64 decode seed: non-zero trailing bits at offset 42"},
        SeedErrorCase{"non_zero_bits_two_pads",
                      "QR==", "base64 decode seed: non-zero trailing bits at offset 1"},
        // Raw key bytes encoded directly: not UTF-8, checked before the length.
        SeedErrorCase{"raw_bytes_not_utf8", b64(std::string(16, '\xC7')),
                      "seed is not valid UTF-8 after base64 decode"},
        SeedErrorCase{"overlong_encoding", b64("\xC0\xAF" + std::string(30, 'a')),
                      "seed is not valid UTF-8 after base64 decode"},
        SeedErrorCase{"surrogate", b64("\xED\xA0\x80" + std::string(29, 'a')),
                      "seed is not valid UTF-8 after base64 decode"},
        // Length of the hex text.
        SeedErrorCase{"empty", "", "seed hex must be 32 chars, got 0"},
        SeedErrorCase{"thirty_digits", b64(kSeedHex.substr(0, 30)),
                      "seed hex must be 32 chars, got 30"},
        SeedErrorCase{"thirty_four_digits", b64(std::string(kSeedHex) + "ab"),
                      "seed hex must be 32 chars, got 34"},
        // White space at the ends.
        SeedErrorCase{"leading_blank", b64(" " + std::string(kSeedHex.substr(0, 31))),
                      "expected 32 hex chars, got 31"},
        SeedErrorCase{"trailing_tab_and_newline", b64(std::string(kSeedHex.substr(0, 30)) + "\t\n"),
                      "expected 32 hex chars, got 30"},
        SeedErrorCase{"leading_no_break_space",
                      b64("\xC2\xA0" + std::string(kSeedHex.substr(0, 30))),
                      "expected 32 hex chars, got 30"},
        SeedErrorCase{"trailing_ideographic_space",
                      b64(std::string(kSeedHex.substr(0, 29)) + "\xE3\x80\x80"),
                      "expected 32 hex chars, got 29"},
        // Hex digits, pair by pair.
        SeedErrorCase{"letter_g_at_offset_5", b64(with_char_at(5, 'g')),
                      "hex decode error at pos 4: invalid digit found in string"},
        SeedErrorCase{"plus_sign_leading_a_pair", b64(with_char_at(10, '+')),
                      "hex decode error at pos 10: invalid digit found in string"},
        SeedErrorCase{"minus_sign_in_a_pair", b64(with_char_at(31, '-')),
                      "hex decode error at pos 30: invalid digit found in string"},
        SeedErrorCase{"blank_inside_the_text", b64(with_char_at(16, ' ')),
                      "hex decode error at pos 16: invalid digit found in string"},
        SeedErrorCase{"multibyte_character_inside",
                      b64(std::string(kSeedHex.substr(0, 12)) + "\xC3\xA9" +
                          std::string(kSeedHex.substr(14))),
                      "hex decode error at pos 12: invalid digit found in string"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pn::station
