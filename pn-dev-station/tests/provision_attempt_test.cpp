// The pure parts of a provisioning attempt: the transaction id, the container request's extra
// object, the payload log lines and the signing key's text.
#include "pn/station/provision_attempt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace pn::station {
namespace {

// One row: the test name, the inputs to attempt_transaction_id, and the exact text it must return.
struct TransactionCase {
    const char* name;
    const char* station_id;
    const char* identity_text;
    std::uint64_t unix_time;
    const char* expected;
};

class TransactionIdTest : public ::testing::TestWithParam<TransactionCase> {};

// The id is "<station>-<first 8 characters of the identity text>-<time>". For example,
// "01020304aabbccddeeff" gives "01020304", while shorter text is kept whole and empty text leaves
// two dashes in a row.
TEST_P(TransactionIdTest, StationFobPrefixAndTime) {
    const auto& c = GetParam();
    EXPECT_EQ(attempt_transaction_id(c.station_id, c.identity_text, c.unix_time), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransactionIdTest,
    ::testing::Values(TransactionCase{"long_identity", "TPS-01", "01020304aabbccddeeff", 1700000000,
                                      "TPS-01-01020304-1700000000"},
                      TransactionCase{"exactly_eight", "TPS-01", "0a0b0c0d", 5,
                                      "TPS-01-0a0b0c0d-5"},
                      TransactionCase{"short_identity", "S", "abc", 0, "S-abc-0"},
                      TransactionCase{"empty_identity", "TPS-01", "", 42, "TPS-01--42"}),
    [](const auto& row) { return std::string(row.param.name); });

// key_version 0x30 is 48, which the JSON must show as the string "48".
ExtraValues sample_values() {
    return ExtraValues{
        .key_version = 0x30,
        .qzt = "C7E3",
        .uid = "04f364f29e7ee6000000",
        .key_bundle_type = "dev",
        .card_challenge = "0102030405060708",
        .card_cryptogram = "a1a2a3a4a5a6a7a8",
        .host_challenge = "f1f2f3f4f5f6f7f8",
        .sequence_counter = "00002a",
        .station_id = "TPS-01",
        .transaction_id = "TPS-01-04f364f2-1700000000",
    };
}

TEST(ExtraJson, CompactSortedAllStrings) {
    // Keys in byte order at every level, no blanks, the key version in decimal as a string.
    EXPECT_EQ(
        extra_json(sample_values()),
        R"({"fob":{"key_version":"48","qzt":"C7E3","uid":"04f364f29e7ee6000000"},)"
        R"("keyBundleType":"dev",)"
        R"("scp03":{"card_challenge":"0102030405060708","card_cryptogram":"a1a2a3a4a5a6a7a8",)"
        R"("host_challenge":"f1f2f3f4f5f6f7f8","sequence_counter":"00002a"},)"
        R"("station_id":"TPS-01","transaction_id":"TPS-01-04f364f2-1700000000"})");
}

TEST(ExtraJson, EscapesTextsAndSurvivesInvalidUtf8) {
    // Station texts come from the configuration: quotes and control characters are escaped,
    // and bytes that are not UTF-8 do not end the attempt.
    auto values = sample_values();
    values.station_id = "A\"B\\C\n";
    // 0xFF can never appear in UTF-8. Only the "x prefix is checked, so how the stray byte itself
    // is written out is left open.
    values.key_bundle_type = std::string("x\xff", 2);
    const auto text = extra_json(values);
    EXPECT_NE(text.find(R"("station_id":"A\"B\\C\n")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("keyBundleType":"x)"), std::string::npos) << text;
    // The output must be compact, so no space appears anywhere.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
}

// One row: the field kind, the data length, the field index, and the expected log line.
struct FieldCase {
    const char* name;
    FieldKind kind;
    std::size_t length;
    std::uint64_t index;
    const char* expected;
};

class PayloadFieldLineTest : public ::testing::TestWithParam<FieldCase> {};

// The data bytes are 1, 2, 3, … up to the length, so a line in hex reads 01 02 03 and so on.
TEST_P(PayloadFieldLineTest, RedactsKeysAndShortensLongData) {
    const auto& c = GetParam();
    ContainerField field;
    field.kind = c.kind;
    field.index = c.index;
    // Only the length is given; the loop below fills in the byte values.
    field.data = bytes::SecureBytes(c.length);
    for (std::size_t i = 0; i < c.length; ++i) {
        field.data[i] = static_cast<std::uint8_t>(i + 1);
    }
    EXPECT_EQ(payload_field_line(field), c.expected);
}

// Session keys, the host cryptogram and the IRK show only their length. The private key is marked
// card-ready with its length, data of 49 bytes or more shows only its size, and shorter data is
// written in hex, with nothing after the colon when it is empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, PayloadFieldLineTest,
    ::testing::Values(FieldCase{"uid_in_hex", FieldKind::Tag::Uid, 10, 0,
                                "  field[0] UID: 0102030405060708090a"},
                      FieldCase{"s_enc_redacted", FieldKind::Tag::SEnc, 16, 4,
                                "  field[4] S-ENC: <redacted, 16 bytes>"},
                      FieldCase{"s_mac_redacted", FieldKind::Tag::SMac, 16, 5,
                                "  field[5] S-MAC: <redacted, 16 bytes>"},
                      FieldCase{"s_rmac_redacted", FieldKind::Tag::SRmac, 16, 6,
                                "  field[6] S-RMAC: <redacted, 16 bytes>"},
                      FieldCase{"host_cryptogram_redacted", FieldKind::Tag::HostCrypto, 8, 7,
                                "  field[7] Host Crypto: <redacted, 8 bytes>"},
                      FieldCase{"irk_redacted", FieldKind::Tag::Irk, 16, 10,
                                "  field[10] IRK: <redacted, 16 bytes>"},
                      FieldCase{"private_key_card_ready", FieldKind::Tag::FobPrivKey, 48, 8,
                                "  field[8] Fob Priv Key: <card-ready, 48 bytes>"},
                      FieldCase{"certificate_by_length", FieldKind::Tag::FobPubCert, 500, 9,
                                "  field[9] Fob Pub Cert: 500 bytes"},
                      FieldCase{"forty_nine_bytes_by_length", FieldKind::Tag::Desn, 49, 1,
                                "  field[1] DESN: 49 bytes"},
                      FieldCase{"empty_in_hex", FieldKind::Tag::Spid, 0, 2, "  field[2] SPID: "}),
    [](const auto& row) { return std::string(row.param.name); });

// At 48 bytes the data is still written in full: 48 zero bytes give 96 '0' characters. The index
// defaults to 0.
TEST(PayloadFieldLine, FortyEightBytesInHex) {
    ContainerField field;
    field.kind = FieldKind::Tag::Desn;
    field.data = bytes::SecureBytes(48);
    const auto line = payload_field_line(field);
    EXPECT_EQ(line, "  field[0] DESN: " + std::string(96, '0'));
}

// Checks that the clock reads in seconds since 1970 and is later than 1,600,000,000.
TEST(UnixTime, AfterTheEpoch) {
    EXPECT_GT(unix_time_now(), 1'600'000'000u);
}

struct SigningKeyText {
    const char* name;
    std::string content;
    // The expected outcome for the row: true means the whole file content must come back
    // unchanged.
    bool read;  // false: refused as not UTF-8
};

// Prints only the row name, so gtest messages name the case instead of dumping the file content.
void PrintTo(const SigningKeyText& row, std::ostream* os) {
    *os << row.name;
}

class SigningKeyTextTest : public ::testing::TestWithParam<SigningKeyText> {};

// Written in binary mode with truncation, so the file holds exactly the row's bytes, and a
// successful read must return them byte for byte.
TEST_P(SigningKeyTextTest, IsReadWholeOnlyWhenItIsUtf8) {
    const auto& row = GetParam();
    const auto path =
        std::filesystem::path(PN_TEST_WORK_DIR) / (std::string("signing-key-") + row.name + ".pem");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << row.content;
    const auto text = read_signing_key(path.string());
    if (row.read) {
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, row.content);
    } else {
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), "signature check: cannot read " + path.string() +
                                    ": stream did not contain valid UTF-8");
    }
}

constexpr std::string_view kPemBody =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";

// é as the Latin-1 byte 0xE9 is a lead byte with no continuation, and 0x80 after the key is a
// continuation byte with no lead, so both are refused. The same comment in UTF-8 is accepted, and
// an empty file reads as empty text.
INSTANTIATE_TEST_SUITE_P(
    Table, SigningKeyTextTest,
    ::testing::Values(SigningKeyText{"Ascii", std::string(kPemBody), true},
                      SigningKeyText{"Utf8CommentLine",
                                     "# cl\xC3\xA9 de signature\n" + std::string(kPemBody), true},
                      SigningKeyText{"Latin1CommentLine",
                                     "# cl\xE9 de signature\n" + std::string(kPemBody), false},
                      SigningKeyText{"LoneContinuationByteAfterEnd",
                                     std::string(kPemBody) + "\x80\n", false},
                      SigningKeyText{"Empty", "", true}),
    [](const ::testing::TestParamInfo<SigningKeyText>& row) {
        return std::string(row.param.name);
    });

}  // namespace
}  // namespace pn::station
