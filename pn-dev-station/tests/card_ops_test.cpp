/*
 * Tests for the station's card operations, each run against fakes rather than a reader. Identity
 * tests attach a ScriptedFob to a FakeCard: it answers each command by name from a script, fails
 * the ones marked dead and logs what it saw, so a test checks both the identity read and the order
 * of exchanges. Connect tests queue results on a FakePcsc and read back its timeline and recorded
 * sleeps. The other tests check the operator texts of errors, the bytes and session state of
 * EXTERNAL AUTHENTICATE, the product serial rule with its warning, and the lookup of reinstall
 * keys.
 */
#include "pn/station/card_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "../../pn-transport/tests/fake_pcsc.hpp"
#include "support/keyservice_logs.hpp"
#include "support/scripted_fob.hpp"

namespace pn::station {
namespace {

using namespace std::chrono_literals;
using bytes::Bytes;
using provision::testing::FakeCard;
using scp03::HandshakeError;
using scp03::Scp03Error;
using testing::exchanges;
using testing::ScriptedFob;
using testing::unhex;
using transport::TransportError;
using transport::testing::FakePcsc;

// The text a failed exchange displays when FakeCard gives no reply;
// DeadExchangeIsATransportFailure expects it after the "transport: " prefix.
constexpr const char* kDeadExchange = "transport I/O error: SCardTransmit failed: 0x80100069";

// --- display texts

struct TextCase {
    const char* name;
    std::string shown;
    std::string expected;
};

// gtest prints a parameter through PrintTo, so a failure names the case instead of dumping its
// strings and byte maps.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class ErrorTexts : public ::testing::TestWithParam<TextCase> {};

// The texts are rendered while the cases are built, so each case only compares the shown text with
// the expected one.
TEST_P(ErrorTexts, ShowTheOperatorText) {
    EXPECT_EQ(GetParam().shown, GetParam().expected);
}

// Shared by a step case and a flow case, so FlowCommandIsTheStepText shows that wrapping a step
// error in a command flow error adds no prefix.
const StepError kRejectedSelect = StepError::card_rejected("SELECT ISD", 0x6A, 0x82);

// Status words print as four upper-case hex digits, keeping leading zeros (0x09, 0x0A gives
// "090A"). A handshake step shows the handshake text alone, transport and scp03 flow errors gain
// "transport: " and "scp03: ", and a command wrapping a handshake transport error shows the same
// text as a plain transport flow error. The last argument names each generated test after its
// case.
INSTANTIATE_TEST_SUITE_P(
    CardOps, ErrorTexts,
    ::testing::Values(
        TextCase{"StepRejected", kRejectedSelect.display(), "card rejected (SELECT ISD): SW 6A82"},
        TextCase{"StepRejectedLowBytes", StepError::card_rejected("DELETE", 0x09, 0x0A).display(),
                 "card rejected (DELETE): SW 090A"},
        TextCase{"StepHandshakeIsTheHandshakeText",
                 StepError::handshake(HandshakeError::entropy("OS Error: 5")).display(),
                 "entropy: OS Error: 5"},
        TextCase{
            "StepHandshakeRejected",
            StepError::handshake(HandshakeError::card_rejected("INITIALIZE UPDATE", 0x69, 0x82))
                .display(),
            "card rejected (INITIALIZE UPDATE): SW 6982"},
        TextCase{"FlowCommandIsTheStepText", ApduFlowError::command(kRejectedSelect).display(),
                 "card rejected (SELECT ISD): SW 6A82"},
        TextCase{"FlowTransport", ApduFlowError::transport(TransportError::io("gone")).display(),
                 "transport: transport I/O error: gone"},
        TextCase{"FlowScp03",
                 ApduFlowError::scp03(Scp03Error::card_cryptogram_mismatch()).display(),
                 "scp03: card cryptogram verification failed"},
        TextCase{"FlowCommandHandshakeTransport",
                 ApduFlowError::command(
                     StepError::handshake(HandshakeError::transport(TransportError::io("gone"))))
                     .display(),
                 "transport: transport I/O error: gone"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CardOpsErrors, KindsAndPayloadsAreReadable) {
    const auto flow = ApduFlowError::command(kRejectedSelect);
    EXPECT_EQ(flow.kind(), ApduFlowError::Kind::Command);
    const StepError* step = flow.step_error();
    // The step pointer is checked before use, so a flow of another kind fails the expectation
    // instead of dereferencing null.
    const StepError::Rejection* rejection = step != nullptr ? step->rejection() : nullptr;
    EXPECT_TRUE(rejection != nullptr &&
                *rejection == (StepError::Rejection{"SELECT ISD", 0x6A, 0x82}));
    EXPECT_EQ(ApduFlowError::scp03(Scp03Error::not_established()).kind(),
              ApduFlowError::Kind::Scp03);
    EXPECT_EQ(ApduFlowError::transport(TransportError::io("x")).kind(),
              ApduFlowError::Kind::Transport);
    EXPECT_EQ(StepError::handshake(HandshakeError::entropy("x")).kind(),
              StepError::Kind::Handshake);
}

// --- read_fob_identity

struct IdentityCase {
    const char* name;
    // Scripted replies keyed by command name, status word included; a command missing from the map
    // gets the fob's default reply.
    std::map<std::string, Bytes> answers;
    // Command names whose exchange fails outright instead of returning a status.
    std::set<std::string> dead;
    // The expected identity: the id as text, the chip id bytes and the two id bytes.
    FobIdentity expected;
    // Command names in the order the fob received them.
    std::vector<std::string> exchanges;
};

void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadFobIdentity : public ::testing::TestWithParam<IdentityCase> {};

// The fob must be attached before connecting, so every command on the link reaches the script.
TEST_P(ReadFobIdentity, FallsBackFieldByField) {
    auto card = FakeCard::make();
    ScriptedFob fob;
    fob.answers = GetParam().answers;
    fob.dead = GetParam().dead;
    fob.attach(*card);
    const auto link = FakeCard::connect(card);
    EXPECT_EQ(read_fob_identity(link), GetParam().expected);
    EXPECT_EQ(exchanges(fob), GetParam().exchanges);
}

// No case scripts a UID answer yet still expects this value after falling back, so it must equal
// the fob's default UID reply.
const Bytes kUid = unhex("04f364f29e7ee6");
// QZT answer of 11 bytes: 9 bytes before the id, then 0A 5C.
const Bytes kQzt11 = unhex(
    "fe0adf280701020304"
    "0a5c9000");
// Twelve data bytes then 9000; the identity keeps only the first ten, as kChip10.
const Bytes kChip12 = unhex("0102030405060708090a0b0c9000");
const Bytes kChip10 = unhex("0102030405060708090a");

// A usable chip answer ends the read here, so no UID exchange follows.
const std::vector<std::string> kFullRead = {"SELECT ISD", "GET DATA QZT", "GET DATA CHIP"};

// A rejected SELECT still lets both GET DATA reads run, but a dead SELECT skips them and goes
// straight to UID. A QZT answer of ten bytes or with a status other than 9000 gives "<unknown>"
// with id bytes FF FF. A real FF FF id shows as "FFFF", so only the text tells it apart from
// unknown. A chip answer of nine bytes, or a rejected one, falls back to UID; when UID is also
// rejected or dead, the chip id is empty.
INSTANTIATE_TEST_SUITE_P(
    CardOps, ReadFobIdentity,
    ::testing::Values(
        IdentityCase{"BothAnswersUsable",
                     {{"GET DATA QZT", kQzt11}, {"GET DATA CHIP", kChip12}},
                     {},
                     FobIdentity{"0A5C", kChip10, {0x0A, 0x5C}},
                     kFullRead},
        IdentityCase{
            "RejectedSelectStillReadsBoth",
            {{"SELECT ISD", unhex("6a82")}, {"GET DATA QZT", kQzt11}, {"GET DATA CHIP", kChip12}},
            {},
            FobIdentity{"0A5C", kChip10, {0x0A, 0x5C}},
            kFullRead},
        IdentityCase{"DeadSelectReadsNoDataButTheUid",
                     {},
                     {"SELECT ISD"},
                     FobIdentity{"<unknown>", kUid, {0xFF, 0xFF}},
                     {"SELECT ISD", "UID"}},
        IdentityCase{"DeadSelectAndDeadUidGiveEmptyChipId",
                     {},
                     {"SELECT ISD", "UID"},
                     FobIdentity{"<unknown>", {}, {0xFF, 0xFF}},
                     {"SELECT ISD", "UID"}},
        IdentityCase{
            "QztAnswerOfTenBytesIsUnknown",
            {{"GET DATA QZT", unhex("fe0adf280701020304059000")}, {"GET DATA CHIP", kChip12}},
            {},
            FobIdentity{"<unknown>", kChip10, {0xFF, 0xFF}},
            kFullRead},
        IdentityCase{"QztAnswerNot9000IsUnknown",
                     {{"GET DATA QZT", unhex("fe0adf280701020304"
                                             "0a5c6a88")},
                      {"GET DATA CHIP", kChip12}},
                     {},
                     FobIdentity{"<unknown>", kChip10, {0xFF, 0xFF}},
                     kFullRead},
        IdentityCase{"DeadQztStillReadsTheChipId",
                     {{"GET DATA CHIP", kChip12}},
                     {"GET DATA QZT"},
                     FobIdentity{"<unknown>", kChip10, {0xFF, 0xFF}},
                     kFullRead},
        IdentityCase{"RealIdFFFFShowsAsText",
                     {{"GET DATA QZT", unhex("fe0adf280701020304"
                                             "ffff9000")},
                      {"GET DATA CHIP", kChip12}},
                     {},
                     FobIdentity{"FFFF", kChip10, {0xFF, 0xFF}},
                     kFullRead},
        IdentityCase{"ChipAnswerOfNineBytesFallsBackToUid",
                     {{"GET DATA QZT", kQzt11}, {"GET DATA CHIP", unhex("0102030405060708099000")}},
                     {},
                     FobIdentity{"0A5C", kUid, {0x0A, 0x5C}},
                     {"SELECT ISD", "GET DATA QZT", "GET DATA CHIP", "UID"}},
        IdentityCase{
            "ChipRejectedAndUidRejectedGiveEmptyChipId",
            {{"GET DATA QZT", kQzt11}, {"GET DATA CHIP", unhex("6a88")}, {"UID", unhex("6a81")}},
            {},
            FobIdentity{"0A5C", {}, {0x0A, 0x5C}},
            {"SELECT ISD", "GET DATA QZT", "GET DATA CHIP", "UID"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CardOps, IdentityCommandsOnTheWire) {
    auto card = FakeCard::make();
    ScriptedFob fob;
    fob.attach(*card);
    (void)read_fob_identity(FakeCard::connect(card));
    // Guards the indexing below, so a short exchange fails cleanly instead of reading past the
    // end.
    ASSERT_GE(fob.commands.size(), 3U);
    // The first three commands must go out exactly in the order of kFullRead: SELECT ISD, GET DATA
    // QZT, GET DATA CHIP.
    EXPECT_EQ(bytes::to_hex(fob.commands[0]), "00a4040008a00000015100000000");
    EXPECT_EQ(bytes::to_hex(fob.commands[1]), "80ca00fe02df2800");
    EXPECT_EQ(bytes::to_hex(fob.commands[2]), "80ca015100");
}

// --- connect_with_retries

struct ConnectCase {
    const char* name;
    // Results for successive connect calls, taken from the front; once the queue is empty a
    // connect succeeds, so an empty queue means the first try works.
    std::deque<transport::PcscResult> connects;
    bool connected;
    std::string error;
    std::size_t tries;
    // Every sleep the fake recorded, in order.
    std::vector<std::chrono::milliseconds> pauses;
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectWithRetries : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectWithRetries, TriesThreeTimesWithItsPauses) {
    const auto fake = std::make_shared<FakePcsc>();
    fake->connect_results = GetParam().connects;
    const auto result = connect_with_retries("Reader 0", fake);
    EXPECT_EQ(result.has_value(), GetParam().connected);
    if (!result) {
        EXPECT_EQ(result.error(), GetParam().error);
    }
    // Each connect attempt leaves a timeline line starting with "connect ", so counting them gives
    // the number of tries.
    const auto tries =
        std::count_if(fake->timeline.begin(), fake->timeline.end(),
                      [](const std::string& l) { return l.starts_with("connect "); });
    EXPECT_EQ(static_cast<std::size_t>(tries), GetParam().tries);
    EXPECT_EQ(fake->sleeps, GetParam().pauses);
    EXPECT_EQ(fake->connected_reader, "Reader 0");
}

// Each failure adds a 200 ms pause and each retry that follows adds 50 ms more. So one failure
// gives {200, 50}, while three failures give 200, 50, 200, 50, 200 with no retry pause after the
// last. The error returned is the text of the third failure.
INSTANTIATE_TEST_SUITE_P(
    CardOps, ConnectWithRetries,
    ::testing::Values(ConnectCase{"FirstTryNoPause", {}, true, "", 1, {}},
                      ConnectCase{"SecondTryAfterOneFailurePauseAndOneRetryPause",
                                  {transport::testing::kUnknownReader},
                                  true,
                                  "",
                                  2,
                                  {200ms, 50ms}},
                      ConnectCase{"ThirdTry",
                                  {transport::testing::kUnknownReader, transport::pcsc::kNoService},
                                  true,
                                  "",
                                  3,
                                  {200ms, 50ms, 200ms, 50ms}},
                      ConnectCase{"ThreeFailuresGiveTheLastText",
                                  {transport::testing::kUnknownReader, transport::pcsc::kNoService,
                                   transport::pcsc::kUnknownError},
                                  false,
                                  "PC/SC service error: connect: 0x80100014",
                                  3,
                                  {200ms, 50ms, 200ms, 50ms, 200ms}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- external_authenticate

class ExternalAuthenticate : public ::testing::Test {
  protected:
    std::shared_ptr<FakeCard> card = FakeCard::make();
    scp03::SessionKeys keys = provision::testing::keys();
    scp03::Cryptogram host_cryptogram = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

    // Every command then gets the same reply; nullopt makes the exchange itself fail instead of
    // returning a status word.
    void answer(std::optional<Bytes> reply) {
        card->respond = [reply](bytes::ByteView) { return reply; };
    }
    auto run() {
        // A fresh link per run, so each test sees only its own exchanges in card->received.
        const auto link = FakeCard::connect(card);
        return external_authenticate(link, keys, host_cryptogram);
    }
};

TEST_F(ExternalAuthenticate, SendsTheCMacedCommandAndKeepsTheChainingValue) {
    // 84 82 01 00 10, host cryptogram, C-MAC over a zero chaining value; the channel keeps the full
    // MAC.
    answer(Bytes{0x90, 0x00});
    const auto before = keys;
    const auto channel = run();
    ASSERT_TRUE(channel.has_value()) << channel.error().display();
    ASSERT_EQ(card->received.size(), 1U);
    const Bytes header_and_data = unhex("8482010010a1a2a3a4a5a6a7a8");
    const Bytes s_mac(keys.s_mac.begin(), keys.s_mac.end());
    // The C-MAC input is a sixteen-byte zero chaining value followed by header and data; the
    // command carries only the first eight bytes of the MAC.
    Bytes chained(16, 0x00);
    chained.insert(chained.end(), header_and_data.begin(), header_and_data.end());
    const Bytes full_mac = testing::aes_cmac(s_mac, chained);
    Bytes expected = header_and_data;
    expected.insert(expected.end(), full_mac.begin(), full_mac.begin() + 8);
    EXPECT_EQ(bytes::to_hex(card->received[0]), bytes::to_hex(expected));

    const auto* session = channel->session();
    ASSERT_NE(session, nullptr);
    // Matches the P1 byte, 01, of the command sent.
    EXPECT_EQ(session->security_level, 0x01);
    EXPECT_EQ(session->enc_counter, 0U);
    // The next chaining value is the full sixteen-byte MAC, not the eight bytes that were sent.
    EXPECT_EQ(Bytes(session->mac_chaining.begin(), session->mac_chaining.end()), full_mac);
    // The session holds the keys it was given and leaves the caller's copy unchanged.
    EXPECT_EQ(session->keys, before);
    EXPECT_EQ(keys, before);
}

TEST_F(ExternalAuthenticate, CardRejectionNamesTheCommandAndStatus) {
    // Any status other than 9000 is a rejection, and its text names the command and status.
    answer(Bytes{0x63, 0x00});
    const auto channel = run();
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind(), HandshakeError::Kind::CardRejected);
    EXPECT_EQ(channel.error().display(), "card rejected (EXTERNAL AUTHENTICATE): SW 6300");
}

TEST_F(ExternalAuthenticate, DeadExchangeIsATransportFailure) {
    // No reply at all is reported as a transport error, not a rejection.
    answer(std::nullopt);
    const auto channel = run();
    ASSERT_FALSE(channel.has_value());
    EXPECT_EQ(channel.error().kind(), HandshakeError::Kind::Transport);
    EXPECT_EQ(channel.error().display(), std::string("transport: ") + kDeadExchange);
}

// --- fob_product_serial

struct SerialCase {
    const char* name;
    std::string identity;
    std::string reader_uid;
    std::string expected;
    bool warns;
};

void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << c.name;
}

class ProductSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(ProductSerial, PrefersTheReaderUid) {
    // Captures log events for the scope of the test, so the warnings and targets can be checked
    // afterwards.
    const testing::CapturedLog log;
    EXPECT_EQ(fob_product_serial(GetParam().identity, GetParam().reader_uid), GetParam().expected);
    std::vector<std::string> expected_warnings;
    if (GetParam().warns) {
        expected_warnings.emplace_back("chip UID unavailable, falling back to card UID prefix");
    }
    EXPECT_EQ(log.messages(log::Level::Warn), expected_warnings);
    for (const auto& event : log.events()) {
        EXPECT_EQ(event.target, "pn_dev_station::nfc_reader");
    }
}

// A reader UID gives "PN-" plus that UID with no warning. An empty one warns and takes the first
// fourteen characters of the identity ("0102030405060708090a" gives "01020304050607"); a shorter
// identity is taken whole, and both empty leave just "PN-".
INSTANTIATE_TEST_SUITE_P(
    CardOps, ProductSerial,
    ::testing::Values(SerialCase{"ReaderUid", "0102030405060708090a", "04f364f29e7ee6",
                                 "PN-04f364f29e7ee6", false},
                      SerialCase{"EmptyReaderUidTakesFourteenOfTheIdentity", "0102030405060708090a",
                                 "", "PN-01020304050607", true},
                      SerialCase{"ShortIdentityWhole", "0102", "", "PN-0102", true},
                      SerialCase{"BothEmptyIsTheBarePrefix", "", "", "PN-", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- reinstall_profile_keys

TEST(ReinstallProfileKeys, DataFileHoldsTheDevelopmentProfile) {
    // The overload without arguments reads the development profile list and must find the
    // reinstall profile's keys there.
    const auto keys = reinstall_profile_keys();
    ASSERT_TRUE(keys.has_value()) << keys.error();
    EXPECT_EQ(bytes::to_hex(Bytes(keys->begin(), keys->end())),
              "f8ae264171db701a3a4ab02ed57ea3c3"
              "bf4675d41ac22f867a1a173437d94df0"
              "b2f446951248118c8084a46cfb83f1bf");
}

TEST(ReinstallProfileKeys, ListWithoutTheProfileGivesTheText) {
    // A list holding only a profile labelled "x", so the lookup has nothing to match.
    auto profiles = parse_dev_profiles(
        "[[profiles]]\nlabel = \"x\"\nqzt_id = \"0a01\"\ns_enc = "
        "\"000102030405060708090a0b0c0d0e0f\"\n"
        "s_mac = \"000102030405060708090a0b0c0d0e0f\"\ns_dek = "
        "\"000102030405060708090a0b0c0d0e0f\"\n");
    ASSERT_TRUE(profiles.has_value());
    const auto keys = reinstall_profile_keys(*profiles);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), "C7E3 profile not found in dev_profiles.toml");
    // An empty list fails too, instead of giving default keys.
    EXPECT_FALSE(reinstall_profile_keys(std::span<const DevProfile>{}).has_value());
}

}  // namespace
}  // namespace pn::station
