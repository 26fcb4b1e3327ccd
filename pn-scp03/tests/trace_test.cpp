/*
 * Checks the trace helpers against hand-encoded APDUs. A parameterised table pins the label
 * `command_label` derives from raw command bytes. Single tests check the fields of
 * `command_trace_entry` and `response_trace_entry`: direction, kept bytes, status word, label and
 * withheld count. Data of payload STORE DATA blocks, and of commands too long to encode, is left
 * out of the kept bytes. The factory and config-word STORE DATA blocks keep their data.
 */
#include "pn/scp03/trace.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace pn::scp03 {
namespace {

using bytes::Bytes;
using transport::CommandApdu;

// Reads two hex digits per byte, so "0a01" gives {0x0A, 0x01}. A trailing odd digit is skipped by
// the `i + 1 < size` bound, and an empty string gives no bytes. `std::stoul` throws on a non-hex
// pair.
bytes::Bytes unhex(std::string_view hex) {
    bytes::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// One label row: `name` becomes the test name, `encoded` is the whole command in hex and `label`
// is the exact text expected.
struct LabelCase {
    const char* name;
    const char* encoded;
    const char* label;
};

// gtest prints a failing parameter through this hook, so a failure shows the row name instead of a
// raw dump of the struct.
void PrintTo(const LabelCase& row, std::ostream* os) {
    *os << row.name;
}
class Labels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(Labels, NamesTheCommandFromItsBytes) {
    EXPECT_EQ(command_label(unhex(GetParam().encoded)), GetParam().label);
}

// The name generator uses each row's `name` as the test suffix, so names must stay unique and use
// only letters, digits and underscores. Split hex literals are joined by the compiler before
// `unhex` sees them.
INSTANTIATE_TEST_SUITE_P(
    Commands, Labels,
    ::testing::Values(
        LabelCase{"select_pn_plain", "00a4040005f00000042100", "SELECT PN"},
        LabelCase{"select_without_data", "00a4040000", "SELECT applet"},
        LabelCase{"select_isd",
                  "00a4040008a000000151000000"
                  "00",
                  "SELECT ISD"},
        LabelCase{"select_four_bytes_is_applet", "00a4040003a0000000", "SELECT applet"},
        LabelCase{"select_other_aid", "00a4040005a00000000300", "SELECT applet"},
        LabelCase{"select_header_only", "00a40400", "SELECT applet"},
        LabelCase{"select_secured", "84a4040005f00000042100", "SELECT PN (SM)"},
        LabelCase{"select_extended_pn",
                  "00a404000000"
                  "05f000000421",
                  "SELECT PN"},
        LabelCase{"store_private_key_maced", "84e2000033a0033000",
                  "STORE DATA Private Key (P2=00) (SM)"},
        LabelCase{"store_spid", "80e2000105a0010201", "STORE DATA SPID (P2=01)"},
        LabelCase{"store_device_cert", "80e2000203a00200", "STORE DATA Device Cert (P2=02)"},
        LabelCase{"store_ica", "80e2000303a00400", "STORE DATA ICA Cert (P2=03)"},
        LabelCase{"store_root", "80e2000403a00500", "STORE DATA CMS Root Cert (P2=04)"},
        LabelCase{"store_irk", "80e2000503a00600", "STORE DATA BLE IRK (P2=05)"},
        LabelCase{"store_factory_mac_only",
                  "84e2800608"
                  "0102030405060708",
                  "STORE DATA \u2192 FACTORY (P2=06) (SM)"},
        LabelCase{"store_factory_with_dgi_data", "80e2800103a00100",
                  "STORE DATA \u2192 FACTORY (P2=01)"},
        LabelCase{"store_dgi_a007", "80e2000703a00700", "STORE DATA (P1=00 P2=07)"},
        LabelCase{"store_dgi_a000", "80e2000003a00000", "STORE DATA (P1=00 P2=00)"},
        LabelCase{"store_continuation_block",
                  "80e2000103"
                  "112233",
                  "STORE DATA (P1=00 P2=01)"},
        LabelCase{"store_one_data_byte", "80e2000001a0", "STORE DATA (P1=00 P2=00)"},
        LabelCase{"store_config_word", "80e2880008df2b0510c8020003", "STORE DATA (P1=88 P2=00)"},
        LabelCase{"external_authenticate",
                  "8482010010"
                  "00",
                  "EXTERNAL AUTHENTICATE (P1=01) (SM)"},
        LabelCase{"get_config", "80ca00fe05df2b0210c800", "GET DATA"},
        LabelCase{"raw",
                  "00db000003"
                  "0a0101",
                  "RAW"},
        LabelCase{"initialize_update", "8050300008010203040506070800", "INITIALIZE UPDATE"},
        LabelCase{"internal_authenticate", "00440000", "INTERNAL AUTHENTICATE"},
        LabelCase{"get_challenge", "00840000", "GET CHALLENGE"},
        LabelCase{"update_binary", "00a00000", "UPDATE BINARY"},
        LabelCase{"read_binary", "00b00000", "READ BINARY"},
        LabelCase{"put_key", "80d80000", "PUT KEY"}, LabelCase{"delete", "84e40000", "DELETE (SM)"},
        LabelCase{"install", "80e60c00", "INSTALL (P1=0C)"},
        LabelCase{"get_status", "80f24000", "GET STATUS"},
        LabelCase{"other_ins", "00870000", "INS 87"},
        LabelCase{"class_bit_only", "04870000", "INS 87 (SM)"}),
    [](const auto& row) { return std::string(row.param.name); });

// `select` with the five-byte AID encodes as header 00 A4 04 00, Lc 05, the AID, then Le 00. A
// command entry has no status word and nothing withheld, so `apdu_text` is the plain hex.
TEST(TraceEntries, CommandEntryKeepsEncodedBytesAndLabel) {
    const auto entry = command_trace_entry(CommandApdu::select(unhex("f000000421")));
    EXPECT_EQ(entry.direction, Direction::TX);
    EXPECT_EQ(bytes::to_hex(entry.apdu), "00a4040005f00000042100");
    EXPECT_EQ(entry.label, "SELECT PN");
    EXPECT_FALSE(entry.sw);
    EXPECT_FALSE(entry.withheld);
    EXPECT_EQ(apdu_text(entry), "00a4040005f00000042100");
}

// With empty response data the kept bytes are only SW1 SW2, and a response carries no label.
TEST(TraceEntries, ResponseWithoutDataIsJustTheStatusWord) {
    const auto entry = response_trace_entry(
        transport::ResponseApdu{{}, transport::StatusWord::from_bytes(0x6A, 0x80)});
    EXPECT_EQ(entry.direction, Direction::RX);
    EXPECT_EQ(bytes::to_hex(entry.apdu), "6a80");
    ASSERT_TRUE(entry.sw);
    EXPECT_EQ(*entry.sw, (std::pair<std::uint8_t, std::uint8_t>{0x6A, 0x80}));
    EXPECT_FALSE(entry.label);
}

// Response data comes first, then 90 00 from `StatusWord::success()`.
TEST(TraceEntries, ResponseDataThenStatusWord) {
    const auto entry = response_trace_entry(
        transport::ResponseApdu{unhex("fe05df2b020001"), transport::StatusWord::success()});
    EXPECT_EQ(bytes::to_hex(entry.apdu), "fe05df2b0200019000");
}

// Payload blocks carry key material: the trace keeps header, Lc and length but not the data.
TEST(TraceEntries, PayloadStoreDataIsWithheldButLabelledFromRealBytes) {
    // The data is 3 + 16 + 8 = 27 bytes, which is Lc 0x1b.
    CommandApdu block(0x84, 0xE2, 0x00, 0x03);
    block.data = unhex(
        "a00310"
        "00112233445566778899aabbccddeeff"
        "0102030405060708");
    const auto entry = command_trace_entry(block);
    // The label reads Private Key while P2 is 03. The table's ICA row also has P2=03 but starts
    // its data with a004, so the name follows the data's leading bytes rather than P2.
    EXPECT_EQ(entry.label, "STORE DATA Private Key (P2=03) (SM)");
    // Only the four header bytes and Lc 1b are kept.
    EXPECT_EQ(bytes::to_hex(entry.apdu), "84e200031b");
    ASSERT_TRUE(entry.withheld);
    EXPECT_EQ(*entry.withheld, 27u);
    EXPECT_EQ(apdu_text(entry), "84e200031b[withheld 27 bytes]");
}

TEST(TraceEntries, FactoryAndConfigWordStoreDataAreKept) {
    // P1 80 (factory) with 8 data bytes encodes short form, Lc 08, and all the data stays in the
    // trace.
    const auto factory = command_trace_entry(
        CommandApdu(0x84, 0xE2, 0x80, 0x02).with_data(unhex("0102030405060708")));
    EXPECT_FALSE(factory.withheld);
    EXPECT_EQ(bytes::to_hex(factory.apdu), "84e28002080102030405060708");
    // P1 88 (config word) keeps its 8 data bytes as well.
    const auto config = command_trace_entry(
        CommandApdu(0x80, 0xE2, 0x88, 0x00).with_data(unhex("df2b0510c8020003")));
    EXPECT_FALSE(config.withheld);
    EXPECT_EQ(bytes::to_hex(config.apdu), "80e2880008df2b0510c8020003");
}

// One oversized command: header bytes, leading data `head`, total data `length`, expected kept hex
// and expected label.
struct UnencodableRow {
    const char* name;
    friend void PrintTo(const UnencodableRow& row, std::ostream* os) { *os << row.name; }
    std::uint8_t cla, ins, p1, p2;
    const char* head;  // first data bytes; the rest is filled with AB
    std::size_t length;
    const char* apdu;
    const char* label;
};

class Unencodable : public ::testing::TestWithParam<UnencodableRow> {};

// A command too long to encode is labelled from its bytes; the trace keeps no data byte of it.
TEST_P(Unencodable, KeepsOnlyTheHeaderAndLowLengthByte) {
    const auto& row = GetParam();
    CommandApdu big(row.cla, row.ins, row.p1, row.p2);
    big.data = unhex(row.head);
    // Pads with 0xAB up to `length`. Each row's `head` is shorter than its `length`, so nothing is
    // cut.
    big.data.resize(row.length, 0xAB);
    const auto entry = command_trace_entry(big);
    // The kept bytes are the header plus the length's low byte. For example, 65536 + 3 = 0x10003
    // keeps 03, and 70000 = 0x11170 keeps 70.
    EXPECT_EQ(bytes::to_hex(entry.apdu), row.apdu);
    ASSERT_TRUE(entry.withheld);
    // The withheld count is the full data length, even past 65535.
    EXPECT_EQ(*entry.withheld, row.length);
    EXPECT_EQ(entry.label, row.label);
}

// Lengths 65536, 65537, 65539 and 70000 are all above the 65535 limit of `encode`. The two a003
// rows differ in label: low length byte 00 gives the generic STORE DATA text, while 01 gives
// Private Key.
INSTANTIATE_TEST_SUITE_P(
    Commands, Unencodable,
    ::testing::Values(UnencodableRow{"get_data", 0x80, 0xCA, 0x00, 0xFE, "", 65536 + 3,
                                     "80ca00fe03", "GET DATA"},
                      // A low length byte of 00 reads like the extended form: still no data kept.
                      UnencodableRow{"payload_low_length_00", 0x84, 0xE2, 0x00, 0x05, "a003", 65536,
                                     "84e2000500", "STORE DATA (P1=00 P2=05) (SM)"},
                      UnencodableRow{"payload_dgi", 0x80, 0xE2, 0x00, 0x01, "a003", 65536 + 1,
                                     "80e2000101", "STORE DATA Private Key (P2=01)"},
                      UnencodableRow{"factory", 0x84, 0xE2, 0x80, 0x02, "", 70000, "84e2800270",
                                     "STORE DATA \u2192 FACTORY (P2=02) (SM)"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pn::scp03
