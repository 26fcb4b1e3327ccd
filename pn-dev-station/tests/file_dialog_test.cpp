/*
 * Feeds path_from_dialog_output the raw text that a dialog program prints and checks the path it
 * gives. The first line is taken and trimmed of blanks. A byte-order mark is dropped only at the
 * very start. Bytes that are not valid UTF-8 become U+FFFD. Empty or blank-only output gives no
 * path. PrintTo makes each failing row show its name instead of its bytes.
 */
#include "pn/station/file_dialog.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace pn::station {
namespace {

struct OutputCase {
    const char* name;
    std::string out;
    std::optional<std::string> path;
};
void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class DialogOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(DialogOutput, GivesTheFirstLineTrimmed) {
    EXPECT_EQ(path_from_dialog_output(GetParam().out), GetParam().path);
}

// In truncated_sequence_at_the_end, the two bytes of a cut sequence give one replacement
// character. In only_invalid_bytes, each of the two bytes gives its own, and the result has no
// line end to trim.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogOutput,
    ::testing::Values(
        OutputCase{"cancelled_prints_nothing", "", std::nullopt},
        OutputCase{"only_blanks", " \r\n\t\n", std::nullopt},
        OutputCase{"unix_line", "/home/op/vopa-config.toml\n", "/home/op/vopa-config.toml"},
        OutputCase{"windows_line", "C:\\line\\vopa-config.toml\r\n", "C:\\line\\vopa-config.toml"},
        OutputCase{"first_of_two_lines", "/a/one.toml\r\n/b/two.toml\n", "/a/one.toml"},
        OutputCase{"blanks_around", "  /a b/c.toml  \n", "/a b/c.toml"},
        OutputCase{"not_utf8_is_replaced", "/a/\xff.toml\n", "/a/\xef\xbf\xbd.toml"},
        OutputCase{"truncated_sequence_at_the_end", "/a/b\xe2\x82\n", "/a/b\xef\xbf\xbd"},
        OutputCase{"only_invalid_bytes", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        OutputCase{"byte_order_mark_dropped", "\xef\xbb\xbf/a/b.toml\n", "/a/b.toml"},
        OutputCase{"byte_order_mark_inside_kept", "/a/\xef\xbb\xbf.toml\n",
                   "/a/\xef\xbb\xbf.toml"}));

}  // namespace
}  // namespace pn::station
