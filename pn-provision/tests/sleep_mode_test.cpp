/*
 * Tests the sleep-mode provisioning step: parse_config_response against a table of good and
 * malformed answers, the exact encoding of the GET and SET config commands, and whole sleep_mode
 * runs. Each run goes through FakeCard, whose respond hands every command to a FobModel. The runs
 * use a level-1 SCP03 channel built from fixed keys, and a LogCapture records the events. The
 * tests check the step from four places: the returned report or error, the bytes the card
 * received, the APDU trace and the captured log fields.
 */
#include "pn/provision/sleep_mode.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "fake_card.hpp"

namespace pn::provision {
namespace {

using bytes::to_hex;
using scp03::Scp03Channel;
using scp03::SessionKeys;
using testing::FakeCard;
using testing::FobModel;
using testing::keys;
using testing::LogCapture;
using testing::unhex;

struct ParseCase {
    const char* name;
    const char* answer;
    const char* error;  // "" when the word parses
    std::uint16_t word;
};

// Lets gtest print a row by its name rather than its raw bytes.
void PrintTo(const ParseCase& row, std::ostream* os) {
    *os << row.name;
}
class ConfigAnswer : public ::testing::TestWithParam<ParseCase> {};

// The error text is compared in full, so any change in parse_config_response's wording fails this
// table.
TEST_P(ConfigAnswer, ParsesOrNamesTheDefect) {
    const auto& row = GetParam();
    const auto word = parse_config_response(unhex(row.answer));
    if (std::string_view(row.error).empty()) {
        ASSERT_TRUE(word);
        EXPECT_EQ(*word, row.word);
    } else {
        ASSERT_FALSE(word);
        EXPECT_EQ(word.error().display(), row.error);
    }
}

// The generator uses each row's name as the test suffix, so names must stay unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Answers, ConfigAnswer,
    ::testing::Values(ParseCase{"word_0001", "fe05df2b020001", "", 0x0001},
                      ParseCase{"word_8002", "fe05df2b028002", "", 0x8002},
                      ParseCase{"eight_bytes", "fe05df2b02000100",
                                "invalid response: config response must be 7 bytes, got 8", 0},
                      ParseCase{"five_bytes", "fe05df2b02",
                                "invalid response: config response must be 7 bytes, got 5", 0},
                      ParseCase{"template_fe04", "fe04df2b020001",
                                "invalid response: unexpected config response template FE 04", 0},
                      ParseCase{"tlv_df2c", "fe05df2c020001",
                                "invalid response: unexpected config response TLV DF2C len=2", 0},
                      ParseCase{"tlv_length_3", "fe05df2b030001",
                                "invalid response: unexpected config response TLV DF2B len=3", 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ConfigCommands, EncodeAsTheFobExpects) {
    EXPECT_EQ(to_hex(*get_config_command().encode()), "80ca00fe05df2b0210c800");
    // The last two bytes carry the word, here 00 03, at the offsets FobModel reads.
    EXPECT_EQ(to_hex(*set_config_command(0x0003).encode()), "80e2880008df2b0510c8020003");
}

struct StepFixture : ::testing::Test {
    std::shared_ptr<FakeCard> card = FakeCard::make();
    FobModel fob;
    ApduTrace trace;
    // Security level 1 (kCMac): wrapped commands get a C-MAC, but their data stays in clear.
    Scp03Channel channel = Scp03Channel::with_session_keys(keys(), 1);
    // Declared last, so it is built after the channel and destroyed first, which removes the
    // capture before the other members go.
    LogCapture logs;
    void SetUp() override {
        // Runs after every member exists. The lambda reaches fob through this, so changes a test
        // makes to fob before the run take effect.
        card->respond = [this](bytes::ByteView c) { return fob.answer(c); };
    }
};

// Bit clear: written as 0x0003, verified by a read-back; plain throughout.
TEST_F(StepFixture, ClearBitIsSetWrittenAndVerified) {
    auto transport = FakeCard::connect(card);
    const auto report = sleep_mode(transport, channel, trace);
    ASSERT_TRUE(report) << report.error().display();
    // 0x0001 lacks 0x0002, so the step writes 0x0001 | 0x0002 = 0x0003, and the read-back confirms
    // it.
    EXPECT_EQ(*report, (SleepModeReport{0x0001, 0x0003, true}));
    // Three commands are sent in this order: GET CONFIG, SET, read-back.
    ASSERT_EQ(card->received.size(), 3u);
    EXPECT_EQ(to_hex(card->received[1]), "80e2880008df2b0510c8020003");
    const auto enabled = logs.with_message("power-saving mode enabled");
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].field("before"), "0x0001");
    EXPECT_EQ(enabled[0].field("after"), "0x0003");
    EXPECT_EQ(enabled[0].target, "pn_provision::sleep_mode");
    // Each command adds two trace entries, TX and RX: 3 x 2 = 6.
    EXPECT_EQ(trace.size(), 6u);
}

// Bit already set: nothing written, one GET CONFIG pair in the trace.
TEST_F(StepFixture, SetBitIsLeftAlone) {
    // 0x8002 already has 0x0002 set, so only the first GET CONFIG is sent.
    fob.word = 0x8002;
    auto transport = FakeCard::connect(card);
    const auto report = sleep_mode(transport, channel, trace);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (SleepModeReport{0x8002, 0x8002, false}));
    EXPECT_EQ(trace.size(), 2u);
    const auto already = logs.with_message("power-saving mode already enabled");
    ASSERT_EQ(already.size(), 1u);
    EXPECT_EQ(already[0].field("value"), "0x8002");
}

// A rejected plain read moves the whole step onto the channel.
TEST_F(StepFixture, RejectedPlainReadRetriesWrappedAndStaysWrapped) {
    fob.reject_plain_get_config = true;
    auto transport = FakeCard::connect(card);
    const auto report = sleep_mode(transport, channel, trace);
    ASSERT_TRUE(report) << report.error().display();
    // The four commands are the plain GET (rejected), then the wrapped GET, the wrapped SET and
    // the wrapped read-back.
    ASSERT_EQ(card->received.size(), 4u);
    EXPECT_EQ(card->received[1][0], 0x84);
    // The wrapped GET's Lc grows by the 8-byte C-MAC: 05 + 8 = 0D.
    EXPECT_EQ(card->received[1][4], 0x05 + 8);
    EXPECT_EQ(card->received[2][0], 0x84);  // SET wrapped
    EXPECT_EQ(card->received[3][0], 0x84);  // read-back wrapped
    const auto retry = logs.with_message("plain GET CONFIG rejected, retrying wrapped");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].level, log::Level::Debug);
    EXPECT_EQ(retry[0].field("sw"), "69 82 (security status not satisfied)");
    // A non-zero chaining value shows the channel actually MACed the commands rather than only
    // changing CLA.
    EXPECT_NE(channel.session()->mac_chaining, bytes::SecureArray<16>{});
}

TEST_F(StepFixture, WrappedReadAlsoRejectedFailsWithItsStatusWord) {
    // Plain reads get 69 82 and wrapped reads 69 85. Other commands return nullopt and fall
    // through to the model.
    fob.override_answer = [](bytes::ByteView c) -> std::optional<bytes::Bytes> {
        if (c[1] == 0xCA) {
            return c[0] == 0x80 ? unhex("6982") : unhex("6985");
        }
        return std::nullopt;
    };
    auto transport = FakeCard::connect(card);
    const auto report = sleep_mode(transport, channel, trace);
    ASSERT_FALSE(report);
    // The error carries the wrapped attempt's status word, not that of the plain read that caused
    // the retry.
    EXPECT_EQ(report.error().display(),
              "card rejected command (SLEEP_MODE_CONFIG): 69 85 (conditions of use not satisfied)");
}

TEST_F(StepFixture, ReadBackMismatchFails) {
    // Every read after the first answers 0x0001, so the written 0x0003 is not seen on read-back.
    fob.read_back = 0x0001;
    auto transport = FakeCard::connect(card);
    const auto report = sleep_mode(transport, channel, trace);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(),
              "sleep-mode config step failed: verification failed: wrote 0x0003, read back 0x0001");
}

TEST_F(StepFixture, MalformedAnswerFailsWithTheParseText) {
    fob.override_answer = [](bytes::ByteView c) -> std::optional<bytes::Bytes> {
        // Five data bytes then 90 00: the status is fine, but the payload is two bytes short of
        // the seven the parser requires.
        return c[1] == 0xCA ? std::optional(unhex("fe05df2b02"
                                                  "9000"))
                            : std::nullopt;
    };
    auto transport = FakeCard::connect(card);
    const auto report = sleep_mode(transport, channel, trace);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(),
              "sleep-mode config step failed: malformed GET CONFIG response: invalid response: "
              "config response must "
              "be 7 bytes, got 5");
}

TEST_F(StepFixture, RejectedSetFails) {
    fob.override_answer = [](bytes::ByteView c) -> std::optional<bytes::Bytes> {
        // Only SET is rejected; GET CONFIG still comes from the model, so the failure happens at
        // the write.
        return c[1] == 0xE2 ? std::optional(unhex("6a80")) : std::nullopt;
    };
    auto transport = FakeCard::connect(card);
    const auto report = sleep_mode(transport, channel, trace);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), ProvisionError::Kind::CardRejected);
    EXPECT_EQ(report.error().rejection()->stage, Stage::SleepModeConfig);
}

TEST_F(StepFixture, TransportFailureLeavesTxWithoutRx) {
    // Every exchange fails, so transmit returns the card-removed code each time.
    card->respond = [](bytes::ByteView) { return std::optional<bytes::Bytes>{}; };
    auto transport = FakeCard::connect(card);
    const auto report = sleep_mode(transport, channel, trace);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), ProvisionError::Kind::Transport);
    // transmit_traced adds the RX entry only after a successful exchange, so the failed first
    // command leaves a lone TX entry and no later command is traced.
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].direction, Direction::TX);
}

}  // namespace
}  // namespace pn::provision
