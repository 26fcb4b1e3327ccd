/*
 * Unit tests for the provisioning engine with an in-memory card. DGI encoding and block splitting
 * are checked on their own. Whole runs go through run_with_channel with a FakeCard answered by a
 * FobModel, a source that returns a fixed result, and a channel already set up from fixed session
 * keys. Each run test checks the audit record, the raw commands the card received, the captured
 * log events, and that the transport was disconnected and released once. A last group builds
 * inputs and channel setups inside byte arrays to check that their destructors overwrite key
 * bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <ostream>

#include "fake_card.hpp"
#include "pn/provision/helpers.hpp"
#include "pn/provision/lib.hpp"

namespace pn::provision {
namespace {

using bytes::Bytes;
using bytes::to_hex;
using testing::FakeCard;
using testing::FobModel;
using testing::keys;
using testing::LogCapture;
using testing::unhex;

// Value bytes are 00, 01, 02 and on, so encoded output can be compared as hex; the cast wraps
// after 255.
PersonalizationItem item(std::string_view dgi_hex, std::size_t length, bool encrypt = false) {
    PersonalizationItem it;
    it.dgi = unhex(dgi_hex);
    bytes::SecureBytes data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    it.data = data;
    it.encrypt = encrypt;
    return it;
}

// One row of the DGI length table: head is the expected leading hex and total the full encoded
// size.
struct DgiCase {
    const char* name;
    std::size_t length;
    bool encrypt;
    const char* head;  // tag and length bytes
    std::size_t total;
};

void PrintTo(const DgiCase& row, std::ostream* os) {
    *os << row.name;
}
class DgiEncoding : public ::testing::TestWithParam<DgiCase> {};

TEST_P(DgiEncoding, LengthFieldCountsTheValue) {
    const auto& row = GetParam();
    Key16 dek;
    const auto dgi = encode_dgi(item("a003", row.length, row.encrypt), dek);
    ASSERT_TRUE(dgi);
    EXPECT_EQ(dgi->size(), row.total);
    const std::string_view head(row.head);
    EXPECT_EQ(to_hex(dgi->view().first(head.size() / 2)), head);
}

// The rows are tag a003, then a length. Up to 254 the length takes one byte (0a, fe); from 255 it
// is ff plus two bytes (00ff, 012c). Encrypted values are padded up to the next 16-byte multiple,
// with a full extra block when already aligned. So 16 becomes 32 (0x20), total 2+1+32=35, and 15
// becomes 16 (0x10), total 19.
INSTANTIATE_TEST_SUITE_P(
    Lengths, DgiEncoding,
    ::testing::Values(DgiCase{"ten_bytes", 10, false, "a0030a00010203", 13},
                      DgiCase{"254_one_byte_fe", 254, false, "a003fe", 257},
                      DgiCase{"255_three_bytes", 255, false, "a003ff00ff", 260},
                      DgiCase{"300_bytes", 300, false, "a003ff012c", 305},
                      DgiCase{"empty", 0, false, "a00300", 3},
                      DgiCase{"encrypted_16_gets_full_pad_block", 16, true, "a00320", 35},
                      DgiCase{"encrypted_15", 15, true, "a00310", 19}),
    [](const auto& row) { return std::string(row.param.name); });

// Bytes 3 to 18 hold the value, after the two-byte tag and the one-byte length; they must differ
// from the counting plaintext.
TEST(DgiEncoding, EncryptedValueIsNotThePlaintext) {
    Key16 dek;
    const auto dgi = encode_dgi(item("a006", 16, true), dek);
    ASSERT_TRUE(dgi);
    EXPECT_NE(to_hex(dgi->view().subspan(3, 16)), "000102030405060708090a0b0c0d0e0f");
}

// Only two-byte tags are accepted; the error text gives the count actually seen.
TEST(DgiEncoding, TagOfThreeBytesIsRefused) {
    Key16 dek;
    const auto dgi = encode_dgi(item("a00101", 4), dek);
    ASSERT_FALSE(dgi);
    EXPECT_EQ(dgi.error().display(), "invalid provisioning input: DGI tag must be 2 bytes, got 3");
}

TEST(Blocks, LongDgiIsCutAndNumberingRunsAcrossDgis) {
    std::vector<bytes::SecureBytes> dgis;
    dgis.emplace_back(std::size_t{305});
    dgis.emplace_back(std::size_t{13});
    // The 305-byte DGI fills one 245-byte block and leaves 60. The next DGI starts its own block
    // instead of filling the rest, and P2 keeps counting across DGIs.
    const auto blocks = split_blocks(dgis, 245);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].data.size(), 245u);
    EXPECT_EQ(blocks[1].data.size(), 60u);
    EXPECT_EQ(blocks[2].data.size(), 13u);
    EXPECT_EQ(blocks[0].p2, 0);
    EXPECT_EQ(blocks[1].p2, 1);
    EXPECT_EQ(blocks[2].p2, 2);
    EXPECT_EQ(blocks[2].p1, 0);
}

// P2 is one byte: block 256 (index 255) gets 0xFF, and block 257 starts again at 0x00.
TEST(Blocks, NumberWrapsAfter256Blocks) {
    std::vector<bytes::SecureBytes> dgis(257, bytes::SecureBytes(std::size_t{3}));
    const auto blocks = split_blocks(dgis, 245);
    ASSERT_EQ(blocks.size(), 257u);
    EXPECT_EQ(blocks[255].p2, 0xFF);
    EXPECT_EQ(blocks[256].p2, 0x00);
}

// Returns the configured result, value or error, and records the UID it was asked for.
class FixedSource final : public InputSource {
  public:
    explicit FixedSource(std::expected<ProvisioningInput, SourceError> result)
        : result_(std::move(result)) {}
    std::expected<ProvisioningInput, SourceError> fetch(bytes::Bytes uid) override {
        seen_uid = std::move(uid);
        return result_;
    }
    Bytes seen_uid;

  private:
    std::expected<ProvisioningInput, SourceError> result_;
};

ProvisioningInput input_with(std::vector<PersonalizationItem> items, bool with_post = true) {
    ProvisioningInput in;
    in.transaction_id = "vopa-0420";
    in.items = std::move(items);
    if (with_post) {
        in.post_commands = {PostPersonalizationCommand{unhex("0a0101"), 0x00, 0xDB, 0x00, 0x00},
                            PostPersonalizationCommand{unhex("0b0101"), 0x00, 0xDB, 0x00, 0x00}};
    }
    in.session_keys = keys();
    return in;
}

struct EngineFixture : ::testing::Test {
    // The card is shared so the fixture can still read its counters and received commands after
    // the transport is moved into the run.
    std::shared_ptr<FakeCard> card = FakeCard::make();
    FobModel fob;
    LogCapture logs;
    void SetUp() override {
        // The lambda captures this, so it always asks the fixture's current fob, even after fob is
        // reassigned.
        card->respond = [this](bytes::ByteView c) { return fob.answer(c); };
    }

    // Fixed UID, the channel built from the fixed keys, and power saving on; tests change single
    // fields on the returned context.
    RunContext context(std::expected<ProvisioningInput, SourceError> input) {
        return RunContext{std::make_unique<FixedSource>(std::move(input)),
                          unhex("04a1b2c3d4e5f6"),
                          FakeCard::connect(card),
                          245,
                          1,
                          false,
                          true,
                          ChannelSetup::established(Scp03Channel::with_session_keys(keys(), 1))};
    }

    // Entries without a label are left out.
    std::vector<std::string> labels(const AuditRecord& record) const {
        std::vector<std::string> out;
        for (const auto& e : record.apdu_trace) {
            if (e.label) {
                out.push_back(*e.label);
            }
        }
        return out;
    }
    // Exactly one disconnect and one release, on success and on failure alike.
    void expect_closed() const {
        EXPECT_EQ(card->disconnects, 1);
        EXPECT_EQ(card->releases, 1);
    }
};

// One small item: power saving, one wrapped block, FACTORY with P2 01, two plain RAW commands.
TEST_F(EngineFixture, WholeRunSucceedsAndClosesTheTransport) {
    std::vector<PersonalizationItem> items;
    items.push_back(item("a001", 10));
    const auto record = run_with_channel(context(input_with(std::move(items))));
    ASSERT_EQ(record.overall_result, OverallResult::Success) << record.error.value_or("");
    EXPECT_EQ(record.stage_reached, Stage::PostPersonalization);
    EXPECT_EQ(record.transaction_id, "vopa-0420");
    EXPECT_EQ(to_hex(record.fob_uid), "04a1b2c3d4e5f6");
    EXPECT_FALSE(record.error);
    // The fake's word 0x0001 becomes 0x0003: 0x0002 is set, the other bit is kept, and the write
    // happened.
    EXPECT_EQ(record.sleep_mode, (SleepModeReport{0x0001, 0x0003, true}));
    // Power saving runs first with plain commands (GET DATA, write, GET DATA again), then the
    // wrapped payload and FACTORY, then the plain post commands.
    EXPECT_EQ(labels(record),
              (std::vector<std::string>{"GET DATA", "STORE DATA (P1=88 P2=00)", "GET DATA",
                                        "STORE DATA SPID (P2=00) (SM)",
                                        "STORE DATA \u2192 FACTORY (P2=01) (SM)", "RAW", "RAW"}));
    ASSERT_EQ(card->received.size(), 7u);
    // Index 3 is the only payload block: CLA 84, INS E2, P1 00, P2 00, Lc 0x15 = 21.
    EXPECT_EQ(to_hex(Bytes(card->received[3].begin(), card->received[3].begin() + 5)),
              "84e2000015");
    // Its first 13 data bytes are the DGI in the clear (tag a001, length 0a, values 00 to 09); the
    // other 8 of the 21 follow them.
    EXPECT_EQ(to_hex(Bytes(card->received[3].begin() + 5, card->received[3].begin() + 18)),
              "a0010a00010203040506070809");
    // FACTORY goes with P1 80, P2 01 and Lc 8, with no DGI data.
    EXPECT_EQ(to_hex(Bytes(card->received[4].begin(), card->received[4].begin() + 5)),
              "84e2800108");
    // Post commands arrive unwrapped, exactly as configured: data 0a0101 behind CLA 00, INS DB, P1
    // 00 and P2 00.
    EXPECT_EQ(to_hex(card->received[5]), "00db0000030a0101");
    EXPECT_EQ(to_hex(card->received[6]), "00db0000030b0101");
    // The payload block is in the trace without its data.
    EXPECT_EQ(apdu_text(record.apdu_trace[6]), "84e2000015[withheld 21 bytes]");
    expect_closed();
    const auto prepared = logs.with_message("store data blocks prepared");
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].field("block_count"), "1");
    EXPECT_EQ(logs.with_message("post-personalization commands sent").at(0).field("count"), "2");
    EXPECT_EQ(logs.with_message("fob connected (pre-established session)").at(0).field("uid"),
              "04a1b2c3d4e5f6");
    EXPECT_EQ(logs.with_message("lifecycle transitioned to FACTORY").size(), 1u);
    // Every event of the run, the power-saving step's included, is logged inside the run's span.
    const auto events = logs.all();
    ASSERT_FALSE(events.empty());
    // A single span per event means no nested span wraps any part of the run.
    for (const auto& e : events) {
        ASSERT_EQ(e.spans.size(), 1u) << e.message;
        EXPECT_EQ(e.spans[0].name, "run_with_channel");
        EXPECT_EQ(e.spans[0].target, "pn_provision");
    }
}

// 257 four-byte items make 257 blocks, so P2 wraps to 00 on the last one. FACTORY still goes with
// P2 01, just as it does after one block.
TEST_F(EngineFixture, TwoHundredFiftySevenBlocksWrapTheNumberAndFactoryTakesP2Of01) {
    std::vector<PersonalizationItem> items;
    for (int i = 0; i < 257; ++i) {
        items.push_back(item("a005", 4));
    }
    const auto record = run_with_channel(context(input_with(std::move(items), false)));
    ASSERT_EQ(record.overall_result, OverallResult::Success) << record.error.value_or("");
    const auto& factory = card->received.back();
    EXPECT_EQ(to_hex(Bytes(factory.begin(), factory.begin() + 4)), "84e28001");
    EXPECT_TRUE(logs.with_message("post-personalization commands sent").empty());
}

// The fob's word already has 0x0002, so power saving only sends GET DATA. The bad second tag is
// found while encoding, so even the valid first item is never sent.
TEST_F(EngineFixture, ThreeByteTagEndsAtPayloadDeliveryBeforeAnyStoreData) {
    std::vector<PersonalizationItem> items;
    items.push_back(item("a001", 4));
    items.push_back(item("a00101", 4));
    fob.word = 0x0002;
    const auto record = run_with_channel(context(input_with(std::move(items))));
    EXPECT_EQ(record.overall_result, OverallResult::Failure);
    EXPECT_EQ(record.stage_reached, Stage::PayloadDelivery);
    EXPECT_EQ(record.error, "invalid provisioning input: DGI tag must be 2 bytes, got 3");
    EXPECT_EQ(labels(record), (std::vector<std::string>{"GET DATA"}));
    // A failed run carries no power-saving report, even when that step ran.
    EXPECT_FALSE(record.sleep_mode);
    expect_closed();
}

// With payload_only the run ends after the last block, yet the reported stage is still
// PostPersonalization.
TEST_F(EngineFixture, PayloadOnlyStopsAfterThePayloadAndStillReportsSuccess) {
    std::vector<PersonalizationItem> items;
    items.push_back(item("a001", 4));
    auto ctx = context(input_with(std::move(items)));
    ctx.payload_only = true;
    const auto record = run_with_channel(std::move(ctx));
    EXPECT_EQ(record.overall_result, OverallResult::Success);
    EXPECT_EQ(record.stage_reached, Stage::PostPersonalization);
    EXPECT_EQ(labels(record).back(), "STORE DATA SPID (P2=00) (SM)");
}

TEST_F(EngineFixture, RejectedBlockEndsTheRunWithoutLaterBlocks) {
    std::vector<PersonalizationItem> items;
    items.push_back(item("a001", 4));
    items.push_back(item("a002", 4));
    // Rejects every E2 command with P1 00, which is every payload block; the power-saving write
    // uses P1 88 and passes.
    fob.override_answer = [](bytes::ByteView c) -> std::optional<Bytes> {
        return c[1] == 0xE2 && c[2] == 0x00 ? std::optional(unhex("6a80")) : std::nullopt;
    };
    const auto record = run_with_channel(context(input_with(std::move(items))));
    EXPECT_EQ(record.stage_reached, Stage::PayloadDelivery);
    EXPECT_EQ(record.error,
              "card rejected command (PAYLOAD_DELIVERY): 6A 80 (incorrect values in data field)");
    // The first block is the last label, so the second block was never sent.
    EXPECT_EQ(labels(record).back(), "STORE DATA SPID (P2=00) (SM)");
    EXPECT_FALSE(record.sleep_mode);
    expect_closed();
}

TEST_F(EngineFixture, RejectedFactoryAndPostCommandsReportTheirStages) {
    for (const auto& [ins_p1, stage] :
         {std::pair{std::pair{0xE2, 0x80}, Stage::LifecycleTransition},
          std::pair{std::pair{0xDB, 0x00}, Stage::PostPersonalization}}) {
        // Each pass needs a fresh card and fob, because the previous run used and closed them;
        // respond is set again for the new card.
        card = FakeCard::make();
        fob = FobModel{};
        card->respond = [this](bytes::ByteView c) { return fob.answer(c); };
        // Answers 6985 to FACTORY (E2/80) in one pass and to the post commands (DB/00) in the
        // other.
        fob.override_answer = [ins_p1](bytes::ByteView c) -> std::optional<Bytes> {
            return c[1] == ins_p1.first && c[2] == ins_p1.second ? std::optional(unhex("6985"))
                                                                 : std::nullopt;
        };
        std::vector<PersonalizationItem> items;
        items.push_back(item("a001", 4));
        const auto record = run_with_channel(context(input_with(std::move(items))));
        EXPECT_EQ(record.stage_reached, stage);
        EXPECT_EQ(record.overall_result, OverallResult::Failure);
        expect_closed();
    }
}

// The source fails before any input exists, so no transaction id is known and the card receives
// nothing; the transport is still closed.
TEST_F(EngineFixture, FailingSourceGivesUnknownTransactionAndEmptyTrace) {
    const auto record =
        run_with_channel(context(std::unexpected(SourceError::no_input(unhex("04a1b2")))));
    EXPECT_EQ(record.transaction_id, "<unknown>");
    EXPECT_EQ(record.stage_reached, Stage::FetchKeys);
    EXPECT_EQ(record.error, "source error: no provisioning input for fob uid 04a1b2");
    EXPECT_TRUE(record.apdu_trace.empty());
    EXPECT_TRUE(card->received.empty());
    expect_closed();
}

// An input without items is refused at the fetch stage, after its transaction id has been taken.
TEST_F(EngineFixture, NoItemsFailsAtFetchKeys) {
    const auto record = run_with_channel(context(input_with({})));
    EXPECT_EQ(record.stage_reached, Stage::FetchKeys);
    EXPECT_EQ(record.transaction_id, "vopa-0420");
    EXPECT_EQ(record.error, "invalid provisioning input: no personalization items");
}

// Turning the step off removes the power-saving commands, so the payload block comes first.
TEST_F(EngineFixture, WithoutSleepModeConfigNoGetConfigIsSent) {
    std::vector<PersonalizationItem> items;
    items.push_back(item("a001", 4));
    auto ctx = context(input_with(std::move(items)));
    ctx.configure_sleep_mode = false;
    const auto record = run_with_channel(std::move(ctx));
    EXPECT_EQ(record.overall_result, OverallResult::Success);
    EXPECT_FALSE(record.sleep_mode);
    EXPECT_EQ(labels(record).front(), "STORE DATA SPID (P2=00) (SM)");
}

// A zero block length cannot cut blocks: the run stops at payload delivery and nothing is sent.
TEST_F(EngineFixture, ZeroBlockLengthIsRefusedBeforeSending) {
    std::vector<PersonalizationItem> items;
    items.push_back(item("a001", 4));
    auto ctx = context(input_with(std::move(items)));
    ctx.max_block_len = 0;
    ctx.configure_sleep_mode = false;
    const auto record = run_with_channel(std::move(ctx));
    EXPECT_EQ(record.stage_reached, Stage::PayloadDelivery);
    EXPECT_TRUE(card->received.empty());
}

// A default-constructed channel has no session; with power saving off, the error surfaces at
// payload delivery.
TEST_F(EngineFixture, EmptyChannelFailsPayloadWithScp03Error) {
    std::vector<PersonalizationItem> items;
    items.push_back(item("a001", 4));
    auto ctx = context(input_with(std::move(items)));
    ctx.channel = ChannelSetup::established(Scp03Channel{});
    ctx.configure_sleep_mode = false;
    const auto record = run_with_channel(std::move(ctx));
    EXPECT_EQ(record.stage_reached, Stage::PayloadDelivery);
    EXPECT_EQ(record.error, "scp03 error: SCP03 channel not established");
}

TEST_F(EngineFixture, CardPulledDuringPayloadLeavesLastTxWithoutRx) {
    std::vector<PersonalizationItem> items;
    items.push_back(item("a001", 4));
    fob.override_answer = [](bytes::ByteView) -> std::optional<Bytes> { return std::nullopt; };
    // respond gives no answer to payload blocks, as if the card left mid-payload; the run sees a
    // transport error and the trace keeps the unanswered TX.
    card->respond = [this](bytes::ByteView c) -> std::optional<Bytes> {
        if (c[1] == 0xE2 && c[2] == 0x00) {
            return std::nullopt;
        }
        return fob.answer(c);
    };
    const auto record = run_with_channel(context(input_with(std::move(items))));
    EXPECT_EQ(record.stage_reached, Stage::PayloadDelivery);
    EXPECT_EQ(record.provision_error->kind(), ProvisionError::Kind::Transport);
    EXPECT_EQ(record.apdu_trace.back().direction, Direction::TX);
    expect_closed();
}

}  // namespace
}  // namespace pn::provision

namespace pn::provision {
namespace {

// True if the key's 16 bytes appear as one contiguous run anywhere in storage.
bool holds(std::span<const std::uint8_t> storage, const Key16& key) {
    return std::search(storage.begin(), storage.end(), key.begin(), key.end()) != storage.end();
}

// Bytes seed, seed+7, seed+14 and so on differ from one another, so a match in storage is unlikely
// to be chance.
Key16 pattern(std::uint8_t seed) {
    Key16 k;
    for (std::size_t i = 0; i < 16; ++i) {
        k[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return k;
}

// The input's DEK and session keys and the static keys leave no trace in their storage.
TEST(EngineWipe, InputAndStaticKeysDestroyedInPlaceLeaveNoKeyBytes) {
    // Placement new into a zeroed byte array lets the test read the object's storage after
    // destroy_at has ended its lifetime.
    alignas(ProvisioningInput) std::array<std::uint8_t, sizeof(ProvisioningInput)> input_storage{};
    auto* input = new (input_storage.data()) ProvisioningInput();
    input->dek = pattern(0x11);
    input->session_keys.s_mac = pattern(0x22);
    // The keys must first be shown to sit inside the object's own storage, or their later absence
    // would prove nothing.
    ASSERT_TRUE(holds(input_storage, pattern(0x11)));
    ASSERT_TRUE(holds(input_storage, pattern(0x22)));
    std::destroy_at(input);
    EXPECT_FALSE(holds(input_storage, pattern(0x11)));
    EXPECT_FALSE(holds(input_storage, pattern(0x22)));

    alignas(ChannelSetup) std::array<std::uint8_t, sizeof(ChannelSetup)> setup_storage{};
    auto* setup = new (setup_storage.data())
        ChannelSetup(ChannelSetup::static_keys(pattern(0x33), pattern(0x44)));
    ASSERT_TRUE(holds(setup_storage, pattern(0x33)));
    std::destroy_at(setup);
    EXPECT_FALSE(holds(setup_storage, pattern(0x33)));
    EXPECT_FALSE(holds(setup_storage, pattern(0x44)));
}

}  // namespace
}  // namespace pn::provision
