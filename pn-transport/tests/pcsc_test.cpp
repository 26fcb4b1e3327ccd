/*
 * Tests the PC/SC transport against a fake service that records each call as a timeline line and
 * plays back queued result codes and replies. Connecting makes the transport's own context,
 * connects shared offering T0 or T1, retries sharing violations, and releases the context when
 * connecting fails after it was made. A transport's end is a disconnect followed by a release.
 * Exchanges retry transport failures but hand status words back unchanged, and the ATR is read by
 * a length query and then a bounded read. Result codes and error kinds have fixed display texts.
 */
#include "pn/transport/pcsc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_pcsc.hpp"

namespace pn::transport {
namespace {

using namespace std::chrono_literals;
using testing::FakePcsc;

// Each test gets one fake, and every helper connects through it, so its timeline covers the whole
// test.
class Transport : public ::testing::Test {
  protected:
    std::shared_ptr<FakePcsc> fake = std::make_shared<FakePcsc>();

    // Expects success and moves the transport out of the returned value.
    PcscTransport open() {
        auto t = PcscTransport::connect("Reader 0", fake);
        EXPECT_TRUE(t.has_value());
        return std::move(*t);
    }
    // Expects failure and returns its display text; an unexpected success yields an empty string,
    // so the comparison that follows fails.
    std::string connect_error(std::string_view reader = "Reader 0") {
        auto t = PcscTransport::connect(reader, fake);
        EXPECT_FALSE(t.has_value());
        return t ? std::string() : t.error().display();
    }
    // Keeps timeline lines in order whose start matches the prefix; "connect" does not pick up
    // "disconnect" or "reconnect" lines, since only the start is compared.
    std::vector<std::string> calls_starting(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& line : fake->timeline) {
            if (line.starts_with(prefix)) {
                out.push_back(line);
            }
        }
        return out;
    }
};

TEST_F(Transport, ConnectsSharedWithT0OrT1AndClosesByDisconnectThenRelease) {
    // A transport holds its own context; destroying it leaves the card and then drops the context.
    {
        auto t = open();
        EXPECT_EQ(fake->connected_reader, "Reader 0");
        EXPECT_EQ(fake->connect_share, pcsc::kShareShared);
        EXPECT_EQ(fake->connect_preferred, pcsc::kProtocolT0 | pcsc::kProtocolT1);
        EXPECT_EQ(t.protocol(), pcsc::kProtocolT1);
        // A move construction and then a move assignment into a new object must carry the
        // connection, with only the last holder closing it.
        auto moved = std::move(t);
        PcscTransport target = std::move(moved);
        EXPECT_EQ(target.protocol(), pcsc::kProtocolT1);
    }
    // The exact timeline shows that the moves add no calls and that disconnect precedes release.
    const std::vector<std::string> expected = {"establish 0", "connect Reader 0 ctx 1",
                                               "disconnect 7001 0", "release 1"};
    EXPECT_EQ(fake->timeline, expected);
}

TEST_F(Transport, MoveAssignmentClosesTheConnectionItReplaces) {
    // Assigning over a live transport closes the old connection exactly once.
    auto first = open();
    auto second = open();
    // The second open made context 2; the assignment closes only the connection first held and
    // releases context 1, while context 2 stays with first.
    first = std::move(second);
    EXPECT_EQ(calls_starting("disconnect"), std::vector<std::string>{"disconnect 7001 0"});
    EXPECT_EQ(fake->released, std::vector<PcscContext>{1});
}

TEST_F(Transport, FiveSharingViolationsGiveUpAfterFivePausesAndReleaseTheContext) {
    // A reader held elsewhere is tried five times, 200 ms apart, then the context is released.
    fake->connect_results.assign(5, pcsc::kSharingViolation);
    EXPECT_EQ(connect_error(), "PC/SC service error: connect: 0x8010000B");
    EXPECT_EQ(calls_starting("connect").size(), 5U);
    // Five tries give five pauses, so a pause follows even the last failed try before giving up.
    EXPECT_EQ(fake->sleeps, std::vector<std::chrono::milliseconds>(5, 200ms));
    // Release is the last recorded call, so nothing is tried after giving up.
    EXPECT_EQ(fake->timeline.back(), "release 1");
}

TEST_F(Transport, SharingViolationThatClearsConnectsOnTheNextTry) {
    // Four violations then success: connected after four pauses.
    fake->connect_results.assign(4, pcsc::kSharingViolation);
    auto t = open();
    // One pause follows each of the four violations; the fifth try connects and the transport
    // keeps its context.
    EXPECT_EQ(fake->sleeps.size(), 4U);
    EXPECT_TRUE(fake->released.empty());
}

TEST_F(Transport, OtherConnectFailureEndsAtOnce) {
    // A failure other than a sharing violation is not retried.
    fake->connect_results = {testing::kUnknownReader};
    EXPECT_EQ(connect_error(), "PC/SC service error: connect: 0x80100009");
    EXPECT_EQ(calls_starting("connect").size(), 1U);
    EXPECT_TRUE(fake->sleeps.empty());
    EXPECT_EQ(fake->released, std::vector<PcscContext>{1});
}

TEST_F(Transport, FailingContextIsReportedWithItsCode) {
    // Without a context nothing is connected.
    fake->establish_results = {pcsc::kNoService};
    // The step name and hex code make up the text; no release is recorded because no context was
    // made.
    EXPECT_EQ(connect_error(), "PC/SC service error: establish context: 0x8010001D");
    EXPECT_TRUE(calls_starting("connect").empty());
    EXPECT_TRUE(fake->released.empty());
}

TEST_F(Transport, ReaderNameWithNulIsRefusedAfterReleasingTheContext) {
    // A name that cannot be passed as a C string is refused, not cut short.
    EXPECT_EQ(connect_error(std::string_view("Reader\0 0", 9)),
              "PC/SC service error: invalid reader name");
    EXPECT_TRUE(calls_starting("connect").empty());
    EXPECT_EQ(fake->released, std::vector<PcscContext>{1});
}

// One case: the protocol the fake reports at connect, the protocol the transport must store, and
// the control block transmit must use.
struct ProtocolRow {
    const char* name;
    friend void PrintTo(const ProtocolRow& row, std::ostream* os) { *os << row.name; }
    std::uint32_t active;
    std::uint32_t stored;
    PcscPci pci;
};

class ProtocolMapping : public Transport, public ::testing::WithParamInterface<ProtocolRow> {};

TEST_P(ProtocolMapping, StoresTheMappedProtocolAndSendsWithItsControlBlock) {
    // T1 and RAW are kept, anything else becomes T0; exchanges use the matching control block.
    fake->connect_protocol = GetParam().active;
    auto t = open();
    EXPECT_EQ(t.protocol(), GetParam().stored);
    // Any command serves here; only the control block recorded by the fake is checked.
    ASSERT_TRUE(t.transmit(CommandApdu(0x00, 0xA4, 0x04, 0x00)).has_value());
    EXPECT_EQ(fake->transmit_pcis, std::vector<PcscPci>{GetParam().pci});
}

// An active value of 3, with both offered protocols set, is not taken as T1 and ends as T0, like 0
// does.
INSTANTIATE_TEST_SUITE_P(Transport, ProtocolMapping,
                         ::testing::Values(ProtocolRow{"zero", 0, pcsc::kProtocolT0, PcscPci::T0},
                                           ProtocolRow{"t0", 1, pcsc::kProtocolT0, PcscPci::T0},
                                           ProtocolRow{"t1", 2, pcsc::kProtocolT1, PcscPci::T1},
                                           ProtocolRow{"both", 3, pcsc::kProtocolT0, PcscPci::T0},
                                           ProtocolRow{"raw", 0x10000, pcsc::kProtocolRaw,
                                                       PcscPci::Raw}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Transport, ColdResetResetsSharedAndAdoptsTheNewProtocol) {
    // A successful reset replaces the protocol; a failed one leaves it as it was.
    auto t = open();
    fake->reconnect_protocol = pcsc::kProtocolT0;
    // The reset reconnects with the same shared mode and T0 or T1 offer as the first connect, and
    // takes the protocol the fake now reports.
    ASSERT_TRUE(t.cold_reset().has_value());
    EXPECT_EQ(fake->reconnect_init, pcsc::kResetCard);
    EXPECT_EQ(fake->connect_share, pcsc::kShareShared);
    EXPECT_EQ(fake->connect_preferred, pcsc::kProtocolT0 | pcsc::kProtocolT1);
    EXPECT_EQ(t.protocol(), pcsc::kProtocolT0);

    // The fake would now report T1, so a protocol still at T0 afterwards shows that the failed
    // reset adopted nothing.
    fake->reconnect_results = {0x80100069};
    fake->reconnect_protocol = pcsc::kProtocolT1;
    const auto failed = t.cold_reset();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "transport I/O error: SCardReconnect(RESET) failed: 0x80100069");
    EXPECT_EQ(t.protocol(), pcsc::kProtocolT0);
    // Both resets reach the fake, the failed one included.
    EXPECT_EQ(calls_starting("reconnect").size(), 2U);
}

// One retry case: replies played in order as result code and bytes, the expected error text, the
// data without its status word, and the number of transmits.
struct TransmitRow {
    const char* name;
    friend void PrintTo(const TransmitRow& row, std::ostream* os) { *os << row.name; }
    std::vector<FakePcsc::TransmitReply> replies;
    std::string error;  // empty: success
    bytes::Bytes data;
    std::size_t tries;
};

class TransmitRetries : public Transport, public ::testing::WithParamInterface<TransmitRow> {};

TEST_P(TransmitRetries, RetriesTransportFailuresButNeverStatusWords) {
    // Up to three tries, 100 ms apart, each with the same bytes and a full-size buffer. Windows
    // offers 65535: some of its reader drivers keep only the low 16 bits of the length.
#if defined(_WIN32)
    constexpr std::size_t kOffered = 65535;
#else
    constexpr std::size_t kOffered = 65548;
#endif
    auto t = open();
    fake->transmit_replies.assign(GetParam().replies.begin(), GetParam().replies.end());
    const bytes::Bytes sent = {0x80, 0xCA, 0x00, 0xFE, 0x00};
    const auto r = t.transmit_raw(sent);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->data, GetParam().data);
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), GetParam().error);
        EXPECT_EQ(r.error().kind(), TransportError::Kind::Io);
    }
    // Every try resends exactly the same bytes.
    EXPECT_EQ(fake->transmitted, std::vector<bytes::Bytes>(GetParam().tries, sent));
    // Each try offers the full-size buffer again.
    EXPECT_EQ(fake->receive_sizes, std::vector<std::size_t>(GetParam().tries, kOffered));
    // Pauses fall only between tries: three tries give two 100 ms pauses, and one try gives none.
    EXPECT_EQ(fake->sleeps, std::vector<std::chrono::milliseconds>(GetParam().tries - 1, 100ms));
}

// An empty reply with a success code is retried, and the 6A 82 that follows is returned as a
// success with no data. A one-byte reply is too short for a status word, so it is retried until
// the third try ends with the invalid-response text.
INSTANTIATE_TEST_SUITE_P(
    Transport, TransmitRetries,
    ::testing::Values(
        TransmitRow{"only_status_word", {{0, {0x90, 0x00}}}, "", {}, 1},
        TransmitRow{"failing_twice_then_answering",
                    {{0x8010002F, {}}, {0x80100016, {}}, {0, {0x01, 0x02, 0x90, 0x00}}},
                    "",
                    {0x01, 0x02},
                    3},
        TransmitRow{"failing_three_times",
                    {{0x8010002F, {}}, {0x80100016, {}}, {0x80100069, {}}},
                    "transport I/O error: SCardTransmit failed: 0x80100069",
                    {},
                    3},
        TransmitRow{"three_one_byte_answers",
                    {{0, {0x90}}, {0, {0x90}}, {0, {0x90}}},
                    "transport I/O error: invalid response: response shorter than 2 bytes",
                    {},
                    3},
        TransmitRow{"silent_then_answering", {{0, {}}, {0, {0x6A, 0x82}}}, "", {}, 2}),
    [](const auto& row) { return std::string(row.param.name); });

// The bytes AB 6A 82 split into data AB and status word 6A 82; the absence of pauses shows that
// nothing was retried.
TEST_F(Transport, StatusWordsReachTheCallerUnchanged) {
    // A rejection by the card is a successful exchange with its status word.
    auto t = open();
    fake->transmit_replies = {{0, {0xAB, 0x6A, 0x82}}};
    const auto r = t.transmit(CommandApdu(0x00, 0xA4, 0x04, 0x00));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data, bytes::Bytes{0xAB});
    EXPECT_EQ(r->sw.display(), "6A 82 (unknown status word)");
    EXPECT_TRUE(fake->sleeps.empty());
}

TEST_F(Transport, OversizedCommandIsNeverSent) {
    // The encoder's refusal becomes the I/O error text and nothing reaches the reader.
    auto t = open();
    // The encoder refuses 65536 data bytes, so transmit fails before any call reaches the fake.
    const auto r =
        t.transmit(CommandApdu(0x80, 0xE2, 0x00, 0x00).with_data(bytes::Bytes(65536, 0xAA)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "transport I/O error: data field too large (65536 bytes)");
    EXPECT_TRUE(fake->transmitted.empty());
}

TEST_F(Transport, ReadUidSendsTheReaderPseudoCommand) {
    // FF CA 00 00 00 answered with data and 90 00 gives the data as the UID.
    auto t = open();
    // The 90 00 status word is stripped, leaving seven data bytes as the UID, which to_hex prints
    // in lowercase.
    fake->transmit_replies = {{0, {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x90, 0x00}}};
    const auto uid = t.read_uid();
    ASSERT_TRUE(uid.has_value());
    EXPECT_EQ(bytes::to_hex(*uid), "04a1b2c3d4e5f6");
    EXPECT_EQ(fake->transmitted,
              std::vector<bytes::Bytes>{bytes::Bytes({0xFF, 0xCA, 0x00, 0x00, 0x00})});
}

TEST_F(Transport, ReadUidRejectedByTheReaderNamesTheStatusWord) {
    // 6A 81 is a rejection with the status word in upper-case hex without a blank.
    auto t = open();
    // A bare status word makes a Rejected error, unlike transport failures, and the status word
    // prints as 6A81.
    fake->transmit_replies = {{0, {0x6A, 0x81}}};
    const auto uid = t.read_uid();
    ASSERT_FALSE(uid.has_value());
    EXPECT_EQ(uid.error().kind(), TransportError::Kind::Rejected);
    EXPECT_EQ(uid.error().display(), "applet rejected command: UID read failed: 6A81");
}

TEST_F(Transport, ReadUidPassesTransportFailuresOnUnchanged) {
    // An I/O failure of the exchange is returned as it is, not as a rejection.
    auto t = open();
    // Three failing replies cover every try, so read_uid returns the exchange's own I/O error from
    // the third try.
    fake->transmit_replies.assign(3, {0x80100069, {}});
    const auto uid = t.read_uid();
    ASSERT_FALSE(uid.has_value());
    EXPECT_EQ(uid.error().display(), "transport I/O error: SCardTransmit failed: 0x80100069");
}

// One ATR case: attribute replies as result code, reported length and bytes; the expected hex or
// error text; whether it succeeds; and how many attribute calls are made.
struct AtrRow {
    const char* name;
    friend void PrintTo(const AtrRow& row, std::ostream* os) { *os << row.name; }
    std::vector<FakePcsc::AttribReply> replies;
    std::string result;  // the hex text, or the error text
    bool ok;
    int calls;
};

class Atr : public Transport, public ::testing::WithParamInterface<AtrRow> {};

TEST_P(Atr, ReadsTheAtrAttributeInTwoCalls) {
    // A length query, then a read into a buffer of that length.
    auto t = open();
    fake->attrib_replies.assign(GetParam().replies.begin(), GetParam().replies.end());
    const auto atr = t.atr();
    ASSERT_EQ(atr.has_value(), GetParam().ok);
    // Success and failure both compare as strings, so one row field holds either the hex text or
    // the error text.
    EXPECT_EQ(atr.has_value() ? *atr : atr.error(), GetParam().result);
    EXPECT_EQ(fake->attrib_calls, GetParam().calls);
    if (GetParam().calls > 0) {
        // The first attribute call comes third in the timeline, after establish and connect.
        EXPECT_EQ(fake->timeline[2], "attrib 7001 00090303 0");
    }
}

// A length query answered with the insufficient-buffer code still yields a usable length. A read
// reporting 9 bytes into a 2-byte buffer keeps only the 2 bytes. A zero length ends after the
// query with an empty ATR. Any announced length over 33, up to 0xFFFFFFFF, is refused without a
// read.
INSTANTIATE_TEST_SUITE_P(
    Transport, Atr,
    ::testing::Values(
        AtrRow{
            "present", {{0, 5, {}}, {0, 5, {0x3B, 0x80, 0x80, 0x01, 0x01}}}, "3b80800101", true, 2},
        AtrRow{"length_query_says_buffer_too_small",
               {{pcsc::kInsufficientBuffer, 2, {}}, {0, 2, {0x3B, 0x00}}},
               "3b00",
               true,
               2},
        AtrRow{
            "reported_longer_than_the_buffer", {{0, 2, {}}, {0, 9, {0x3B, 0x00}}}, "3b00", true, 2},
        AtrRow{"zero_length", {{0, 0, {}}}, "", true, 1},
        AtrRow{"longest_atr_of_33_bytes",
               {{0, 33, {}}, {0, 33, std::vector<std::uint8_t>(33, 0x3B)}},
               "3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b3b",
               true,
               2},
        AtrRow{"announced_length_over_33_is_refused_unread",
               {{0, 34, {}}},
               "get attr len failed: 34 bytes announced, at most 33",
               false,
               1},
        AtrRow{"huge_announced_length_is_refused_unread",
               {{pcsc::kInsufficientBuffer, 0xFFFFFFFF, {}}},
               "get attr len failed: 4294967295 bytes announced, at most 33",
               false,
               1},
        AtrRow{"missing_attribute",
               {{pcsc::kUnsupportedFeature, 0, {}}},
               "get attr len failed",
               false,
               1},
        AtrRow{"read_failing", {{0, 4, {}}, {0x80100069, 0, {}}}, "get attr failed", false, 2}),
    [](const auto& row) { return std::string(row.param.name); });

// A result code and the text describe_pcsc_result must give for it.
struct DescriptionRow {
    const char* name;
    friend void PrintTo(const DescriptionRow& row, std::ostream* os) { *os << row.name; }
    PcscResult code;
    const char* text;
};

class ResultDescription : public ::testing::TestWithParam<DescriptionRow> {};

TEST_P(ResultDescription, DescribesDocumentedCodesAndTreatsOthersAsUnknown) {
    // Codes outside the two documented ranges are described as the unknown error.
    EXPECT_EQ(describe_pcsc_result(GetParam().code), GetParam().text);
}

// The rows test both ends of the described ranges, 0x80100001 to 0x80100031 and 0x80100065 to
// 0x80100072. Just outside them, 0x80100032, 0x80100064 and 0 all get the unknown-error text.
INSTANTIATE_TEST_SUITE_P(
    Pcsc, ResultDescription,
    ::testing::Values(
        DescriptionRow{"first", 0x80100001, "An internal consistency check failed"},
        DescriptionRow{"no_service", 0x8010001D, "The Smart card resource manager is not running"},
        DescriptionRow{"no_readers", 0x8010002E, "Cannot find a smart card reader"},
        DescriptionRow{"last_error", 0x80100031,
                       "The Smart card resource manager is too busy to complete this operation"},
        DescriptionRow{"first_warning", 0x80100065,
                       "The reader cannot communicate with the card, due to ATR string "
                       "configuration conflicts"},
        DescriptionRow{"removed", 0x80100069,
                       "The smart card has been removed, so further communication is not "
                       "possible"},
        DescriptionRow{"last_warning", 0x80100072,
                       "The new cache item exceeds the maximum per-item size defined for the "
                       "cache"},
        DescriptionRow{"gap", 0x80100032,
                       "An internal error has been detected, but the source is unknown"},
        DescriptionRow{"before_warnings", 0x80100064,
                       "An internal error has been detected, but the source is unknown"},
        DescriptionRow{"success", 0,
                       "An internal error has been detected, but the source is unknown"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PcscErrors, DisplayTheirFixedTexts) {
    // Every variant shows its own text with the payload filled in.
    EXPECT_EQ(PcscError::no_readers().display(), "no PC/SC readers found");
    EXPECT_EQ(PcscError::service("x").display(), "PC/SC service error: x");
    EXPECT_EQ(TransportError::io("y").display(), "transport I/O error: y");
    EXPECT_EQ(TransportError::rejected("z").display(), "applet rejected command: z");
}

}  // namespace
}  // namespace pn::transport
