// UTF-8 and UTF-16 at the Windows API: round trips of the texts the station hands over (reader
// names, paths), and what becomes of input that is not well formed.
#include "pn/transport/platform_text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace pn::transport::platform {
namespace {

// Checks that well-formed texts convert between UTF-8 and UTF-16 unchanged in both directions, and
// that malformed input in either encoding becomes U+FFFD in place of the bad part while the rest
// is kept. The size assertion limits the suite to platforms where wchar_t is 16 bits, so a
// char16_t literal maps onto wstring units one to one.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wide strings");

// The expected UTF-16 form, written as a char16_t literal.
std::wstring wide(std::u16string_view text) {
    // Copies each char16_t unit into a wchar_t. The size check above means no unit is narrowed, so
    // a surrogate pair stays two units.
    return {text.begin(), text.end()};
}

struct TextCase {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};
// Lets gtest name the case instead of printing both strings byte by byte.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class WellFormedText : public ::testing::TestWithParam<TextCase> {};

TEST_P(WellFormedText, ConvertsBothWays) {
    EXPECT_EQ(to_utf16(GetParam().utf8), wide(GetParam().utf16));
    EXPECT_EQ(to_utf8(wide(GetParam().utf16)), GetParam().utf8);
}

// outside_the_bmp is the case that needs a surrogate pair. inner_nul is built with explicit
// lengths, so the NUL stays inside the text instead of ending the literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, WellFormedText,
    ::testing::Values(TextCase{"empty", "", u""},
                      TextCase{"ascii_reader", "Virtual PCD 00 00", u"Virtual PCD 00 00"},
                      TextCase{"latin_reader", "Lecteur sans contact \xC3\xA9tage 2",
                               u"Lecteur sans contact \u00E9tage 2"},
                      TextCase{"cjk_reader", "\xE8\xAA\xAD\xE5\x8F\x96\xE8\xA3\x85\xE7\xBD\xAE 0",
                               u"\u8AAD\u53D6\u88C5\u7F6E 0"},
                      TextCase{"path_with_umlauts",
                               "C:\\Users\\J\xC3\xBCrgen\\Pr\xC3\xBC"
                               "fstand\\vopa-config.toml",
                               u"C:\\Users\\J\u00FCrgen\\Pr\u00FC"
                               u"fstand\\vopa-config.toml"},
                      TextCase{"outside_the_bmp", "key \xF0\x9F\x94\x91", u"key \U0001F511"},
                      TextCase{"inner_nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)}));

struct BrokenUtf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};
void PrintTo(const BrokenUtf8Case& c, std::ostream* os) {
    *os << c.name;
}

class BrokenUtf8 : public ::testing::TestWithParam<BrokenUtf8Case> {};

TEST_P(BrokenUtf8, BecomesReplacementCharacters) {
    // The rest of the text stays as it was; nothing is dropped silently.
    EXPECT_EQ(to_utf16(GetParam().utf8), wide(GetParam().utf16));
}

// Each case has one bad unit: a byte that cannot begin a sequence, a lead byte cut off at the end,
// or a continuation byte with no lead. Each becomes a single U+FFFD, and its neighbours are
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenUtf8,
    ::testing::Values(BrokenUtf8Case{"stray_byte",
                                     "a\xFF"
                                     "b",
                                     u"a\uFFFDb"},
                      BrokenUtf8Case{"latin1_letter", "J\xFCrgen", u"J\uFFFDrgen"},
                      BrokenUtf8Case{"truncated_at_end", "ab\xC3", u"ab\uFFFD"},
                      BrokenUtf8Case{"lone_continuation", "\x80x", u"\uFFFDx"}));

TEST(BrokenUtf16, UnpairedSurrogatesBecomeReplacementCharacters) {
    // A high surrogate followed by an ordinary letter and a lone low surrogate each become EF BF
    // BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(to_utf8(wide(u"a\xD800"
                           u"b")),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(to_utf8(wide(u"\xDC00")), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pn::transport::platform
