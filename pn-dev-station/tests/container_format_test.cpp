/*
 * Tests parse_container, decrypt_payload, parse_fields and extract_session_keys against containers
 * and payloads built by the fixture with OpenSSL rather than by the station's code. The error
 * cases are tables: each row is an input and the exact error text expected, and PrintTo plus the
 * naming lambda turn each row into a named test. The success tests read every header field back
 * against the constants the fixture wrote. The payload tests go from build_payload through
 * AES-256-CBC with the test key to decrypt_payload, so a layout change on either side shows up as
 * a mismatched field.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "container_fixture.hpp"
#include "pn/station/container_parser.hpp"

namespace pn::station {
namespace {

using namespace pn::station::testing;

// Takes its input by value and returns the changed copy, so table rows can nest these helpers.
// at() throws if pos lies past a truncated buffer, which makes a bad row fail loudly.
Bytes with_byte(Bytes b, std::size_t pos, std::uint8_t value) {
    b.at(pos) = value;
    return b;
}
// Writes value little-endian over four bytes, like the fixture's put_le32. The rows use it at
// offset 8 (header_len), 12 (payload_len) and 16 (signature_len). Setting header_len to 0 lets the
// header-length check pass, so truncated inputs reach the later fixed reads.
Bytes with_le32(Bytes b, std::size_t pos, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        b.at(pos + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return b;
}
// Only ever used to shorten, so the container is cut at n bytes.
Bytes truncated(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// A 16-byte start that passes the length and start-code checks.
Bytes sixteen_bytes(std::uint32_t header_len) {
    // header_len 16 equals the data size, so the header-length check passes and the parser fails
    // at the next u32 read at offset 16.
    Bytes b;
    put_be32(b, 0x53454301);
    put_le32(b, 0);
    put_le32(b, header_len);
    put_le32(b, 0);
    return b;
}

// Baseline for most parse error rows: checksum algorithm 0, a 32-byte payload and an 8-byte
// signature, 165 bytes in all.
Bytes good_container() {
    ContainerSpec s;
    s.payload = filled(32, 0x01);
    s.signature = filled(8, 0xF0);
    return build_container(s);
}

// One table row: name becomes the test name, input is parsed, and error is compared in full.
struct ParseErrorCase {
    const char* name;
    Bytes input;
    std::string error;
};

// gtest calls this to print a parameter. Printing only the name keeps whole byte vectors out of
// failure output.
void PrintTo(const ParseErrorCase& row, std::ostream* os) {
    *os << row.name;
}

class ParseErrors : public ::testing::TestWithParam<ParseErrorCase> {};

// Worked rows: inside_checksum gives 56 bytes, and the checksum ends at 25 + 32 = 57.
// payload_len_max needs 125 + 4294967295 = 4294967420, a value above 32 bits, so the parser's sum
// does not wrap. signature_len_max needs 157 + 4294967295 = 4294967452. all_lengths_max fails at
// the header check, before any other length is looked at.
TEST_P(ParseErrors, FailWithTheirText) {
    const auto parsed = parse_container(GetParam().input);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), GetParam().error);
}

// The good container: fixed header 125 bytes (checksum 0), payload [125, 157), signature
// [157, 165).
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrors,
    ::testing::Values(
        ParseErrorCase{"empty", {}, "container too short: 0 bytes"},
        ParseErrorCase{"fifteen_bytes", truncated(good_container(), 15),
                       "container too short: 15 bytes"},
        ParseErrorCase{"wrong_start_code", with_byte(good_container(), 3, 0x02),
                       "invalid start code: 0x53454302 (expected 0x53454301 SEC)"},
        ParseErrorCase{"header_len_beyond_input", with_le32(truncated(good_container(), 40), 8, 41),
                       "data too short for header: 40 < 41"},
        ParseErrorCase{"header_len_max", with_le32(good_container(), 8, 0xFFFFFFFF),
                       "data too short for header: 165 < 4294967295"},
        ParseErrorCase{"sixteen_bytes_header_len_16", sixteen_bytes(16),
                       "data too short for u32 at offset 16"},
        ParseErrorCase{"twenty_bytes", with_le32(truncated(good_container(), 20), 8, 0),
                       "data too short for byte at offset 20"},
        ParseErrorCase{"twenty_two_bytes", with_le32(truncated(good_container(), 22), 8, 0),
                       "data too short for u16 at offset 21"},
        ParseErrorCase{"twenty_three_bytes", with_le32(truncated(good_container(), 23), 8, 0),
                       "data too short for byte at offset 23"},
        ParseErrorCase{"twenty_four_bytes", with_le32(truncated(good_container(), 24), 8, 0),
                       "data too short for byte at offset 24"},
        ParseErrorCase{"checksum_alg_4", with_byte(good_container(), 24, 4),
                       "unknown checksum algorithm: 0x04"},
        ParseErrorCase{"checksum_alg_FF", with_byte(good_container(), 24, 0xFF),
                       "unknown checksum algorithm: 0xFF"},
        ParseErrorCase{"inside_checksum", with_le32(truncated(good_container(), 56), 8, 0),
                       "data too short for payload checksum: 56 < 57"},
        ParseErrorCase{"inside_checksum_alg_2",
                       with_byte(with_le32(truncated(good_container(), 72), 8, 0), 24, 2),
                       "data too short for payload checksum: 72 < 73"},
        ParseErrorCase{"inside_post_checksum_word",
                       with_le32(truncated(good_container(), 60), 8, 0),
                       "data too short for u32 at offset 57"},
        ParseErrorCase{"inside_cid", with_le32(truncated(good_container(), 124), 8, 0),
                       "data too short for CID: 124 < 125"},
        ParseErrorCase{"inside_cid_alg_1",
                       with_byte(with_le32(truncated(good_container(), 156), 8, 0), 24, 1),
                       "data too short for CID: 156 < 157"},
        ParseErrorCase{"inside_payload", truncated(good_container(), 156),
                       "data too short for payload: 156 < 157"},
        ParseErrorCase{"payload_len_max", with_le32(good_container(), 12, 0xFFFFFFFF),
                       "data too short for payload: 165 < 4294967420"},
        ParseErrorCase{"inside_signature", truncated(good_container(), 164),
                       "data too short for signature: 164 < 165"},
        ParseErrorCase{"signature_len_max", with_le32(good_container(), 16, 0xFFFFFFFF),
                       "data too short for signature: 165 < 4294967452"},
        ParseErrorCase{
            "all_lengths_max",
            with_le32(with_le32(with_le32(good_container(), 8, 0x7FFFFFFF), 12, 0xFFFFFFFF), 16,
                      0xFFFFFFFF),
            "data too short for header: 165 < 2147483647"}),
    [](const auto& row) { return std::string(row.param.name); });

// post_word_at is 25 plus the checksum length for alg. header_end is post_word_at plus 4 for the
// word and 64 for the CID.
struct ChecksumLayout {
    std::uint8_t alg;
    std::size_t post_word_at;
    std::size_t header_end;
};

class ChecksumLayouts : public ::testing::TestWithParam<ChecksumLayout> {};

// Builds one container per algorithm byte and checks that every fixed field comes back at the
// offset this layout implies.
TEST_P(ChecksumLayouts, PlaceTheWordAndCidAfterTheChecksum) {
    ContainerSpec s;
    s.checksum_alg = GetParam().alg;
    s.payload = filled(16, 0x01);
    s.signature = filled(4, 0xF0);
    const Bytes raw = build_container(s);
    const auto parsed = parse_container(raw);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const auto& h = parsed->header;
    EXPECT_EQ(h.start_code, 0x53454301U);
    EXPECT_EQ(h.header_word_4, kWord4);
    EXPECT_EQ(h.header_len, GetParam().header_end);
    EXPECT_EQ(h.payload_len, 16U);
    EXPECT_EQ(h.signature_len, 4U);
    EXPECT_EQ(h.header_byte_20, kByte20);
    EXPECT_EQ(h.header_u16_21, kU16At21);
    EXPECT_EQ(h.header_byte_23, kByte23);
    EXPECT_EQ(h.checksum_alg, GetParam().alg);
    // The checksum read back must have the length implied by the row. For alg 1 that is 89 - 25 =
    // 64 bytes, counting up from 0x40.
    EXPECT_EQ(h.payload_checksum, filled(GetParam().post_word_at - 25, 0x40));
    EXPECT_EQ(h.post_checksum_word, kPostWord);
    EXPECT_EQ(h.cid, filled(64, 0x80));
    // Checks that the row is consistent with itself: 57 + 68 = 125 for alg 0.
    EXPECT_EQ(GetParam().post_word_at + 68, GetParam().header_end);
    EXPECT_EQ(parsed->payload, filled(16, 0x01));
    EXPECT_EQ(parsed->signature, filled(4, 0xF0));
    // raw holds the whole input, not just the parsed parts.
    EXPECT_EQ(parsed->raw, raw);
}

// Checksum lengths 32, 64, 48 and 64 put the post-checksum word at 57, 89, 73 and 89.
INSTANTIATE_TEST_SUITE_P(Layouts, ChecksumLayouts,
                         ::testing::Values(ChecksumLayout{0, 57, 125}, ChecksumLayout{1, 89, 157},
                                           ChecksumLayout{2, 73, 141}, ChecksumLayout{3, 89, 157}),
                         [](const auto& row) { return "alg" + std::to_string(row.param.alg); });

// The container is 125 + 16 + 4 + 3 = 148 bytes. The parser does not reject the three bytes past
// the signature and does not add them to the signature. They appear only in raw.
TEST(ContainerParse, KeepsTrailingBytesOnlyInRaw) {
    ContainerSpec s;
    s.payload = filled(16, 0x01);
    s.signature = filled(4, 0xF0);
    s.trailing = {0xAA, 0xBB, 0xCC};
    const Bytes raw = build_container(s);
    const auto parsed = parse_container(raw);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->signature, filled(4, 0xF0));
    EXPECT_EQ(parsed->raw, raw);
}

// header_len 20 points into the fixed header, which is still read at its fixed offsets. The
// payload still starts at header_len, so it is raw[20, 28) and the signature is raw[28, 30). These
// slices overlap header fields. The container itself is 125 bytes long, so both slices fit.
TEST(ContainerParse, TakesThePayloadFromHeaderLenEvenInsideTheFixedHeader) {
    ContainerSpec s;
    s.header_len = 20;
    s.payload_len = 8;
    s.signature_len = 2;
    const Bytes raw = build_container(s);
    const auto parsed = parse_container(raw);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->payload, Bytes(raw.begin() + 20, raw.begin() + 28));
    EXPECT_EQ(parsed->signature, Bytes(raw.begin() + 28, raw.begin() + 30));
}

// The three bytes in between raise header_len to 125 + 3 = 128. They belong to no header field and
// not to the payload. signature_len is 0, so the signature is empty.
TEST(ContainerParse, SkipsUninterpretedBytesBeforeThePayload) {
    ContainerSpec s;
    s.between = {0x99, 0x98, 0x97};
    s.payload = filled(16, 0x01);
    const auto parsed = parse_container(build_container(s));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->header.header_len, 128U);
    EXPECT_EQ(parsed->payload, filled(16, 0x01));
    EXPECT_TRUE(parsed->signature.empty());
}

// ---- Payload --------------------------------------------------------------------------------

Bytes encrypt(PayloadSpec& spec) {
    // Takes the spec by reference because build_payload pads spec.trailer in place. Afterwards the
    // caller's spec holds the exact trailer that was encrypted.
    return aes256_cbc(test_container_key(), build_payload(spec), true);
}

ContainerKey key_of(const std::array<std::uint8_t, 32>& bytes) {
    return ContainerKey(bytes);
}

// Fields are 0 to 14 bytes long, except positions 4, 5 and 6, which get 16 bytes. Field i counts
// up from i * 16, so the three 16-byte fields start at 0x40, 0x50 and 0x60.
TEST(ContainerPayload, DecryptsIntoFieldsByPosition) {
    PayloadSpec spec;
    for (std::size_t i = 0; i < 15; ++i) {
        spec.fields.push_back(
            filled(i == 4 || i == 5 || i == 6 ? 16 : i, static_cast<std::uint8_t>(i * 16)));
    }
    spec.trailer = {0x01, 0x02};
    const Bytes ciphertext = encrypt(spec);
    const auto key = key_of(test_container_key());
    const auto payload = decrypt_payload(ciphertext, key.view());
    ASSERT_TRUE(payload.has_value()) << payload.error();
    EXPECT_EQ(payload->start_code, 0x50415901U);
    EXPECT_EQ(payload->payload_word_4, 0x01020304U);
    EXPECT_EQ(payload->payload_word_8, 0x05060708U);
    EXPECT_EQ(payload->payload_word_12, 0x090A0B0CU);
    ASSERT_EQ(payload->fields.size(), 15U);
    for (std::size_t i = 0; i < 15; ++i) {
        const auto& f = payload->fields[i];
        EXPECT_EQ(f.index, i);
        EXPECT_EQ(Bytes(f.data.begin(), f.data.end()), spec.fields[i]) << i;
        EXPECT_EQ(f.declared_len, spec.fields[i].size());
    }
    // The kind is taken from the position alone. Positions past 12 are Unknown but still report
    // their own position.
    EXPECT_EQ(payload->fields[0].kind, FieldKind::Tag::Uid);
    EXPECT_EQ(payload->fields[4].kind, FieldKind::Tag::SEnc);
    EXPECT_EQ(payload->fields[12].kind, FieldKind::Tag::DraNfcRoot);
    EXPECT_EQ(payload->fields[13].kind, FieldKind::Tag::Unknown);
    EXPECT_EQ(payload->fields[13].kind.position(), 13U);
    EXPECT_EQ(payload->fields[14].kind.position(), 14U);
    EXPECT_EQ(field_kind_label(payload->fields[14].kind), "Unknown");
    // Worked value: 15 two-byte prefixes make 30, and the data makes 6 + 48 + 84, for a total of
    // 168. The plaintext is 20 + 168 + 2 = 190 bytes, so build_payload adds two EE bytes to reach
    // 192. The trailer compared below is therefore 01 02 EE EE.
    EXPECT_EQ(payload->tlv_len,
              2 * 15 + 0 + 1 + 2 + 3 + 16 * 3 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 14);
    EXPECT_EQ(Bytes(payload->trailer.begin(), payload->trailer.end()), spec.trailer);

    // The session keys are the 16-byte fields at positions 4, 5 and 6.
    const auto keys = extract_session_keys(payload->fields);
    ASSERT_TRUE(keys.has_value()) << keys.error();
    EXPECT_EQ(bytes::to_hex(keys->s_enc), bytes::to_hex(filled(16, 0x40)));
    EXPECT_EQ(bytes::to_hex(keys->s_mac), bytes::to_hex(filled(16, 0x50)));
    EXPECT_EQ(bytes::to_hex(keys->s_rmac), bytes::to_hex(filled(16, 0x60)));
}

// Covers positions 0 to 12, two positions past the end, and UINT64_MAX. Every position past 12
// gets the Unknown label.
TEST(ContainerPayload, LabelsEveryKind) {
    const std::vector<std::string> expected = {
        "UID",   "DESN",        "SPID",         "Authenticated", "S-ENC",
        "S-MAC", "S-RMAC",      "Host Crypto",  "Fob Priv Key",  "Fob Pub Cert",
        "IRK",   "DRA-NFC-ICA", "DRA-NFC-ROOT", "Unknown",       "Unknown"};
    for (std::uint64_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(field_kind_label(FieldKind::from_position(i)), expected[i]) << i;
    }
    EXPECT_EQ(field_kind_label(FieldKind::from_position(UINT64_MAX)), "Unknown");
}

struct DecryptErrorCase {
    const char* name;
    Bytes ciphertext;
    std::string error;
};

void PrintTo(const DecryptErrorCase& row, std::ostream* os) {
    *os << row.name;
}

class DecryptErrors : public ::testing::TestWithParam<DecryptErrorCase> {};

// Each row needs the right key, so every failure comes from the data itself. one_block decrypts
// but is below the 20-byte minimum. The 15- and 33-byte inputs are not whole blocks, so they fail
// inside the decrypt step, and its text is passed through.
TEST_P(DecryptErrors, FailWithTheirText) {
    const auto key = key_of(test_container_key());
    const auto payload = decrypt_payload(GetParam().ciphertext, key.view());
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error(), GetParam().error);
}

// Copies the spec so that rows can pass temporaries; encrypt needs a mutable spec.
Bytes encrypted(PayloadSpec spec) {
    return encrypt(spec);
}

// One 5-byte field gives a 7-byte area, but the length word says tlv_len. With 13 the TLV would
// end at 20 + 13 = 33, past the 32 bytes decrypted. With 0xFFFFFFFF it would end at 20 +
// 4294967295 = 4294967315.
PayloadSpec with_tlv_len(std::uint32_t tlv_len) {
    PayloadSpec s;
    s.fields = {filled(5, 0)};
    s.tlv_len = tlv_len;
    return s;
}

// The raw area skips the field encoding, so prefixes can claim more than is there. In
// third_field_truncated, field 0 holds AA, field 1 is empty, and field 2 declares 0x012C = 300
// bytes with only 10 left.
PayloadSpec with_area(Bytes area) {
    PayloadSpec s;
    s.raw_area = std::move(area);
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecryptErrors,
    ::testing::Values(
        DecryptErrorCase{"empty", {}, "payload too short: 0 bytes (min 20)"},
        DecryptErrorCase{"one_block", aes256_cbc(test_container_key(), filled(16, 0x50), true),
                         "payload too short: 16 bytes (min 20)"},
        DecryptErrorCase{"thirty_three_bytes", filled(33, 0),
                         "AES-256-CBC decrypt failed: AES-256-CBC decrypt: Unpad Error"},
        DecryptErrorCase{"fifteen_bytes", filled(15, 0),
                         "AES-256-CBC decrypt failed: AES-256-CBC decrypt: Unpad Error"},
        DecryptErrorCase{"wrong_start_code",
                         [] {
                             // Only the start code differs; the rest is a valid payload with no
                             // fields.
                             PayloadSpec s;
                             s.start_code = 0x50415902;
                             return encrypted(s);
                         }(),
                         "invalid payload start code: 0x50415902"},
        // 20 + 5 + 2 bytes of area, trailer up to 32.
        DecryptErrorCase{"tlv_len_past_the_end", encrypted(with_tlv_len(13)),
                         "data too short for TLV: 32 < 33"},
        DecryptErrorCase{"tlv_len_max", encrypted(with_tlv_len(0xFFFFFFFF)),
                         "data too short for TLV: 32 < 4294967315"},
        DecryptErrorCase{"third_field_truncated",
                         encrypted(with_area(cat({Bytes{0x00, 0x01, 0xAA}, Bytes{0x00, 0x00},
                                                  Bytes{0x01, 0x2C}, filled(10, 0)}))),
                         "truncated TLV field 2: declared 300 bytes, only 10 available"},
        DecryptErrorCase{"first_field_truncated", encrypted(with_area({0xFF, 0xFF, 0x01})),
                         "truncated TLV field 0: declared 65535 bytes, only 1 available"}),
    [](const auto& row) { return std::string(row.param.name); });

// Decrypts the ciphertext with the wrong key itself, with padding off, to learn the first four
// bytes the parser will see. The error must quote them as eight uppercase hex digits, so a wrong
// key is reported by the start-code check.
TEST(ContainerPayload, WrongKeyGivesTheGarbledStartCode) {
    PayloadSpec spec;
    spec.fields = {filled(4, 0)};
    const Bytes ciphertext = encrypt(spec);
    auto wrong = test_container_key();
    // Flips one bit of the first key byte.
    wrong[0] ^= 0x01;
    const Bytes garbled = aes256_cbc(wrong, ciphertext, false);
    // Assembled big-endian, the way build_payload wrote the start code.
    const std::uint32_t first = static_cast<std::uint32_t>(garbled[0]) << 24 |
                                static_cast<std::uint32_t>(garbled[1]) << 16 |
                                static_cast<std::uint32_t>(garbled[2]) << 8 | garbled[3];
    const auto payload = decrypt_payload(ciphertext, key_of(wrong).view());
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error(), fmt::format("invalid payload start code: 0x{:08X}", first));
}

// Area 00 00 7F is one empty field followed by one byte, too short to start another length prefix.
// That byte is dropped without error. In contrast, FF FF 01 has a full prefix, so it fails as a
// truncated field.
TEST(ContainerPayload, OneEmptyEntryAndALeftOverByte) {
    PayloadSpec spec = with_area({0x00, 0x00, 0x7F});
    const auto payload = decrypt_payload(encrypt(spec), key_of(test_container_key()).view());
    ASSERT_TRUE(payload.has_value()) << payload.error();
    ASSERT_EQ(payload->fields.size(), 1U);
    EXPECT_TRUE(payload->fields[0].data.empty());
    EXPECT_EQ(payload->fields[0].declared_len, 0U);
}

// An empty area gives tlv_len 0. The 20 header bytes are padded to 32 with EE.
TEST(ContainerPayload, EmptyFieldAreaGivesNoFields) {
    PayloadSpec spec;
    const auto payload = decrypt_payload(encrypt(spec), key_of(test_container_key()).view());
    ASSERT_TRUE(payload.has_value()) << payload.error();
    EXPECT_TRUE(payload->fields.empty());
    EXPECT_EQ(payload->tlv_len, 0U);
}

// 40 fields of 2 + 60000 bytes plus the 20-byte header come to 2400100 bytes, padded to 2400112.
TEST(ContainerPayload, DecryptsAPayloadOfSeveralCipherChunks) {
    // Longer than the piece size handed to OpenSSL at a time.
    PayloadSpec spec;
    for (int i = 0; i < 40; ++i) {
        spec.fields.push_back(filled(60000, static_cast<std::uint8_t>(i)));
    }
    const auto payload = decrypt_payload(encrypt(spec), key_of(test_container_key()).view());
    ASSERT_TRUE(payload.has_value()) << payload.error();
    ASSERT_EQ(payload->fields.size(), 40U);
    // Comparing the last field checks that no bytes shifted across the pieces handed to OpenSSL.
    EXPECT_EQ(Bytes(payload->fields[39].data.begin(), payload->fields[39].data.end()),
              filled(60000, 39));
}

// ---- Session keys ---------------------------------------------------------------------------

std::vector<ContainerField> fields_of(const std::vector<std::size_t>& lengths) {
    // Field i gets lengths[i] bytes counting up from i. The area goes straight to parse_fields,
    // with no encryption, and value() throws if parsing fails.
    Bytes area;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        put_be16(area, static_cast<std::uint16_t>(lengths[i]));
        const Bytes data = filled(lengths[i], static_cast<std::uint8_t>(i));
        area.insert(area.end(), data.begin(), data.end());
    }
    return parse_fields(area).value();
}

struct SessionKeyCase {
    const char* name;
    std::vector<std::size_t> lengths;
    std::string error;
};

void PrintTo(const SessionKeyCase& row, std::ostream* os) {
    *os << row.name;
}

class SessionKeyErrors : public ::testing::TestWithParam<SessionKeyCase> {};

// Only keys of exactly 16 bytes count, and the first absent or wrongly sized one is named. The
// rows cover a 15-byte S-ENC, a 17-byte S-MAC, and an S-RMAC that is either absent or empty.
TEST_P(SessionKeyErrors, NameTheFirstMissingKey) {
    const auto keys = extract_session_keys(fields_of(GetParam().lengths));
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionKeyErrors,
    ::testing::Values(
        SessionKeyCase{"no_fields", {}, "VOPA container missing S-ENC"},
        SessionKeyCase{"four_fields", {7, 8, 2, 1}, "VOPA container missing S-ENC"},
        SessionKeyCase{"short_s_enc", {7, 8, 2, 1, 15, 16, 16}, "VOPA container missing S-ENC"},
        SessionKeyCase{"long_s_mac", {7, 8, 2, 1, 16, 17, 16}, "VOPA container missing S-MAC"},
        SessionKeyCase{"no_s_rmac", {7, 8, 2, 1, 16, 16}, "VOPA container missing S-RMAC"},
        SessionKeyCase{"empty_s_rmac", {7, 8, 2, 1, 16, 16, 0}, "VOPA container missing S-RMAC"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pn::station
