/*
 * Checks with GoogleTest how CommandApdu encodes commands and how StatusWord classifies answers. A
 * table gives, for each data length and Le, the encoded size, the length bytes after the four
 * header bytes and the trailing Le bytes. It covers the one-byte form up to 255 data bytes and the
 * three-byte form from 256 on. Other tests cover refusing 65536 bytes, select with and without an
 * identifier, and with_data replacing data. A second table checks each status word's meaning,
 * bytes, text and success flag.
 */
#include "pn/transport/apdu.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace pn::transport {
namespace {

// Bytes 0, 1, 2, … so a shifted data field shows; past 256 entries the cast wraps the values back
// to 0.
bytes::Bytes filled(std::size_t n) {
    bytes::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i);
    }
    return b;
}

struct EncodeCase {
    const char* name;
    std::size_t data_len;
    std::optional<std::uint16_t> le;
    std::size_t encoded_len;
    bytes::Bytes after_header;  // the bytes right after CLA INS P1 P2 (length fields)
    bytes::Bytes tail;          // the last bytes (Le field), empty when none
};

// Makes GoogleTest print the row's name instead of its raw fields when a case fails.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, ChoosesShortOrExtendedForm) {
    const auto& c = GetParam();
    const auto data = filled(c.data_len);
    CommandApdu cmd(0x80, 0xE2, 0x01, 0x02);
    cmd = std::move(cmd).with_data(data);
    cmd.le = c.le;
    const auto enc = cmd.encode();
    ASSERT_TRUE(enc.has_value());
    ASSERT_EQ(enc->size(), c.encoded_len);
    EXPECT_EQ(bytes::Bytes(enc->begin(), enc->begin() + 4), (bytes::Bytes{0x80, 0xE2, 0x01, 0x02}));
    EXPECT_EQ(
        bytes::Bytes(enc->begin() + 4, enc->begin() + 4 + static_cast<long>(c.after_header.size())),
        c.after_header);
    if (!c.tail.empty()) {
        EXPECT_EQ(bytes::Bytes(enc->end() - static_cast<long>(c.tail.size()), enc->end()), c.tail);
    }
    // Data must follow the length field directly, whose size the row gives: one byte in the short
    // rows, three in the extended ones.
    const auto data_at = enc->begin() + 4 + static_cast<long>(c.after_header.size());
    if (c.data_len > 0) {
        EXPECT_EQ(bytes::Bytes(data_at, data_at + static_cast<long>(c.data_len)), data);
    }
}

// Each size is header + length field + data + Le field. For example, case4e_256_le0 is 4 + 3 + 256
// + 2 = 265. case4e_short_data_long_le takes the extended form for only 4 data bytes because Le
// 300 (0x012C) needs two bytes, giving 4 + 3 + 4 + 2 = 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTable,
    ::testing::Values(
        EncodeCase{"header_only", 0, std::nullopt, 4, {}, {}},
        EncodeCase{"case2_le0", 0, 0, 5, {0x00}, {0x00}},
        EncodeCase{"case3_short", 3, std::nullopt, 8, {0x03}, {}},
        EncodeCase{"case4_255_le0", 255, 0, 261, {0xFF}, {0x00}},
        EncodeCase{"case4_le_low_byte", 2, 0x00FF, 8, {0x02}, {0xFF}},
        EncodeCase{"case3e_256", 256, std::nullopt, 263, {0x00, 0x01, 0x00}, {}},
        EncodeCase{"case4e_256_le0", 256, 0, 265, {0x00, 0x01, 0x00}, {0x00, 0x00}},
        EncodeCase{"case2e_le256", 0, 256, 7, {0x00, 0x01, 0x00}, {0x01, 0x00}},
        EncodeCase{"case4e_short_data_long_le", 4, 300, 13, {0x00, 0x00, 0x04}, {0x01, 0x2C}},
        EncodeCase{"case3e_max", 65535, std::nullopt, 65542, {0x00, 0xFF, 0xFF}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// 65536 is one past the largest accepted row (65535), and the error text names the length it saw.
TEST(Apdu, TooMuchDataIsRefusedWithItsLength) {
    const auto enc = CommandApdu(0, 0, 0, 0).with_data(filled(65536)).encode();
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().kind(), ApduError::Kind::DataTooLarge);
    EXPECT_EQ(enc.error().display(), "data field too large (65536 bytes)");
    EXPECT_EQ(ApduError::invalid_response("response shorter than 2 bytes").display(),
              "invalid response: response shorter than 2 bytes");
}

// Without an identifier, select is the header plus a zero Le byte; with four bytes, the length 04,
// the bytes and a zero Le follow.
TEST(Apdu, SelectWithAndWithoutIdentifier) {
    EXPECT_EQ(*CommandApdu::select().encode(), (bytes::Bytes{0x00, 0xA4, 0x04, 0x00, 0x00}));
    const bytes::Bytes aid{0xA0, 0x00, 0x00, 0x01};
    EXPECT_EQ(*CommandApdu::select(bytes::ByteView(aid)).encode(),
              (bytes::Bytes{0x00, 0xA4, 0x04, 0x00, 0x04, 0xA0, 0x00, 0x00, 0x01, 0x00}));
}

// The second with_data replaces the first, so 01 02 03 must not appear in the encoding.
TEST(Apdu, WithDataReplacesAndWithLeSets) {
    const auto cmd = CommandApdu(0x80, 0xCA, 0x00, 0xFE)
                         .with_data(bytes::Bytes{1, 2, 3})
                         .with_data(bytes::Bytes{0xDF, 0x2B, 0x02, 0x10, 0xC8})
                         .with_le(0);
    EXPECT_EQ(*cmd.encode(),
              (bytes::Bytes{0x80, 0xCA, 0x00, 0xFE, 0x05, 0xDF, 0x2B, 0x02, 0x10, 0xC8, 0x00}));
}

struct SwCase {
    std::uint8_t sw1;
    std::uint8_t sw2;
    StatusWord::Meaning meaning;
    const char* display;
};

void PrintTo(const SwCase& c, std::ostream* os) {
    *os << c.display;
}

class StatusWordTable : public ::testing::TestWithParam<SwCase> {};

TEST_P(StatusWordTable, ClassifiesAndGivesBackItsBytes) {
    const auto& c = GetParam();
    const auto sw = StatusWord::from_bytes(c.sw1, c.sw2);
    EXPECT_EQ(sw.meaning(), c.meaning);
    EXPECT_EQ(sw.to_bytes(), std::make_pair(c.sw1, c.sw2));
    EXPECT_EQ(sw.display(), c.display);
    EXPECT_EQ(sw.is_success(), c.meaning == StatusWord::Meaning::Success);
}

using M = StatusWord::Meaning;
// Only the pairs listed are recognised: 63 C5 and 63 C0 are VerificationFailed while 63 00 and 63
// D1 are Unknown, and 90 01 is not success.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusWordTable,
    ::testing::Values(
        SwCase{0x90, 0x00, M::Success, "90 00 (success)"},
        SwCase{0x62, 0x82, M::LeNotSatisfied, "62 82 (Le not satisfied)"},
        SwCase{0x63, 0xC5, M::VerificationFailed, "63 C5 (verification failed (retries left))"},
        SwCase{0x63, 0xC0, M::VerificationFailed, "63 C0 (verification failed (retries left))"},
        SwCase{0x65, 0x81, M::MemoryFailure, "65 81 (memory failure)"},
        SwCase{0x67, 0x00, M::WrongLength, "67 00 (wrong length)"},
        SwCase{0x69, 0x82, M::SecurityStatusNotSatisfied, "69 82 (security status not satisfied)"},
        SwCase{0x69, 0x85, M::ConditionsOfUseNotSatisfied,
               "69 85 (conditions of use not satisfied)"},
        SwCase{0x6A, 0x80, M::IncorrectDataField, "6A 80 (incorrect values in data field)"},
        SwCase{0x6A, 0x86, M::IncorrectP1P2, "6A 86 (incorrect P1/P2)"},
        SwCase{0x6A, 0x88, M::ReferencedDataNotFound, "6A 88 (referenced data not found)"},
        SwCase{0x6D, 0x00, M::InsNotSupported, "6D 00 (instruction not supported)"},
        SwCase{0x6E, 0x00, M::ClaNotSupported, "6E 00 (class not supported)"},
        SwCase{0x63, 0x00, M::Unknown, "63 00 (unknown status word)"},
        SwCase{0x63, 0xD1, M::Unknown, "63 D1 (unknown status word)"},
        SwCase{0x90, 0x01, M::Unknown, "90 01 (unknown status word)"},
        SwCase{0x61, 0x10, M::Unknown, "61 10 (unknown status word)"},
        SwCase{0x6C, 0x08, M::Unknown, "6C 08 (unknown status word)"},
        SwCase{0x6A, 0x82, M::Unknown, "6A 82 (unknown status word)"},
        SwCase{0x69, 0x83, M::Unknown, "69 83 (unknown status word)"}));

}  // namespace
}  // namespace pn::transport
