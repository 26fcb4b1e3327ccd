/*
 * Checks the byte helpers against fixed cases. Base64 is tested against the RFC 4648 vectors in
 * both directions, and hex against its encoding and the exact error texts of decoding. UTF-8
 * validation, trimming and prefix cutting are tested too, along with wipe_string and the copies,
 * moves and growth of SecureBytes. Each parameterized suite names its cases by their name field,
 * so a failing row is reported under that name.
 */
#include "pn/bytes/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "pn/bytes/codec.hpp"
#include "pn/bytes/secure.hpp"

namespace {

using pn::bytes::bytes_of;

// Builds a std::string from the bytes so decoded content can be compared with a C string.
std::string text_of(const pn::bytes::SecureBytes& b) {
    return {b.begin(), b.end()};
}

// RFC 4648 section 10 test vectors.
struct Base64Case {
    const char* name;
    const char* plain;
    const char* encoded;
};

class Base64Vectors : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Vectors, EncodeAndDecodeAgree) {
    const auto& c = GetParam();
    EXPECT_EQ(pn::bytes::base64_encode(bytes_of(c.plain)), c.encoded);
    const auto decoded = pn::bytes::base64_decode_strict(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(text_of(*decoded), c.plain);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64Vectors,
    ::testing::Values(Base64Case{"empty", "", ""}, Base64Case{"f", "f", "Zg=="},
                      Base64Case{"fo", "fo", "Zm8="}, Base64Case{"foo", "foo", "Zm9v"},
                      Base64Case{"foob", "foob", "Zm9vYg=="},
                      Base64Case{"fooba", "fooba", "Zm9vYmE="},
                      Base64Case{"foobar", "foobar", "Zm9vYmFy"}),
    [](const ::testing::TestParamInfo<Base64Case>& p) { return std::string(p.param.name); });

TEST(Hex, LowerCaseTwoDigitsPerByteBothWays) {
    const pn::bytes::Bytes data = {0x00, 0x0a, 0xff, 0x5c};
    EXPECT_EQ(pn::bytes::to_hex(data), "000aff5c");
    const auto back = pn::bytes::decode_hex("000AfF5c");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(pn::bytes::Bytes(back->begin(), back->end()), data);
    // Odd length is rejected before any digit is looked at, even though every digit here is valid.
    EXPECT_EQ(pn::bytes::decode_hex("abc").error(), "Odd number of digits");
}

struct HexErrorCase {
    const char* name;
    std::string text;
    std::string error;
};

// Prints only the name, since the text and expected error may hold control or non-UTF-8 bytes.
void PrintTo(const HexErrorCase& row, std::ostream* os) {
    *os << row.name;
}

class HexErrors : public ::testing::TestWithParam<HexErrorCase> {};

TEST_P(HexErrors, QuoteTheFirstCharacterThatIsNoHexDigit) {
    const auto decoded = pn::bytes::decode_hex(GetParam().text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), GetParam().error);
}

// Expected texts escape tabs, quotes and control bytes. They quote a valid two-byte character as
// is and show a byte that starts no character as \xff, each with its byte position.
INSTANTIATE_TEST_SUITE_P(
    Table, HexErrors,
    ::testing::Values(
        HexErrorCase{"odd", "abc", "Odd number of digits"},
        HexErrorCase{"letter_beyond_f", "0aG1", "Invalid character 'G' at position 2"},
        HexErrorCase{"letter_o_for_zero", "0O", "Invalid character 'O' at position 1"},
        HexErrorCase{"space", "00 1", "Invalid character ' ' at position 2"},
        HexErrorCase{"tab", "\t0", "Invalid character '\\t' at position 0"},
        HexErrorCase{"quote", "0'", "Invalid character '\\'' at position 1"},
        HexErrorCase{"control", std::string("\x01") + "0",
                     "Invalid character '\\u{1}' at position 0"},
        HexErrorCase{"two_byte_letter",
                     "\xC3\xA9"
                     "00",
                     "Invalid character '\xC3\xA9' at position 0"},
        HexErrorCase{"byte_that_starts_no_character", "0\xFF",
                     "Invalid character '\\xff' at position 1"}),
    [](const ::testing::TestParamInfo<HexErrorCase>& p) { return std::string(p.param.name); });

TEST(Utf8, RejectsOverlongSurrogatesAndOutOfRange) {
    EXPECT_TRUE(pn::bytes::is_valid_utf8(bytes_of("caf\xC3\xA9")));
    EXPECT_FALSE(pn::bytes::is_valid_utf8(bytes_of("\xC0\xAF")));          // overlong '/'
    EXPECT_FALSE(pn::bytes::is_valid_utf8(bytes_of("\xED\xA0\x80")));      // U+D800
    EXPECT_FALSE(pn::bytes::is_valid_utf8(bytes_of("\xF4\x90\x80\x80")));  // above U+10FFFF
    // Leading multibyte white space is trimmed as well as ASCII space and tab.
    EXPECT_EQ(pn::bytes::trim_unicode_whitespace("\xE3\x80\x80 ab \t"), "ab");
}

TEST(Utf8, PrefixEndsBetweenCharacters) {
    // "a" then 2-, 3- and 4-byte characters: a cut inside one drops all of it.
    const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // Pairs of max and kept bytes. A max of 2 ends inside the two-byte character, so only "a" (1)
    // is kept. A max of 5 keeps 3, and 9 keeps 6. A max beyond the 10 bytes keeps all of them.
    const std::vector<std::pair<std::size_t, std::size_t>> rows = {
        {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
    for (const auto& [max, kept] : rows) {
        EXPECT_EQ(pn::bytes::utf8_prefix(text, max), text.substr(0, kept)) << max;
    }
}

TEST(Wipe, StringLosesEveryCharacterOfItsCapacity) {
    std::string text(64, 'k');
    text.resize(3);
    // The pointer stays valid because shrinking and clearing keep the storage of all 64
    // characters.
    const char* storage = text.data();
    pn::bytes::wipe_string(text);
    EXPECT_TRUE(text.empty());
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(storage[i], '\0') << i;
    }
}

// 3 + 100 × 3 = 303 bytes, enough appends to pass through the reallocating branch several times.
TEST(SecureBytes, CopiesAndGrowthKeepTheContent) {
    pn::bytes::SecureBytes s{1, 2, 3};
    for (int i = 0; i < 100; ++i) {
        s.append(std::array<std::uint8_t, 3>{4, 5, 6});
    }
    EXPECT_EQ(s.size(), 303U);
    const pn::bytes::SecureBytes copy = s;
    EXPECT_EQ(copy, s);
    pn::bytes::SecureBytes moved = std::move(s);
    EXPECT_EQ(moved.size(), 303U);
    EXPECT_TRUE(s.empty());  // NOLINT: moved-from state is specified
    // Exercises the shrinking branch, which wipes the 301 bytes it drops.
    moved.resize(2);
    EXPECT_EQ(moved.size(), 2U);
}

}  // namespace
