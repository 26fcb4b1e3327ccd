// The engine against the simulated fob through pcscd: whole runs, and a failure at each stage.
#include <gtest/gtest.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bench_keys.hpp"
#include "pn/provision/lib.hpp"
#include "pn/scp03/wire.hpp"
#include "pn/testing/fob_bench.hpp"

namespace pn::provision {
namespace {

using namespace std::chrono_literals;
using bench::key_of;
using bench::unhex;
using bytes::Bytes;
using bytes::to_hex;
using nlohmann::json;
using transport::CommandApdu;
using transport::PcscTransport;

// Reader 1: the other bench users mostly sit on reader 0.
constexpr int kReader = 1;

// Input source that hands back a copy of the same input on every fetch and ignores the UID it is
// given.
class OneInput final : public InputSource {
  public:
    explicit OneInput(ProvisioningInput input) : input_(std::move(input)) {}
    std::expected<ProvisioningInput, SourceError> fetch(Bytes) override { return input_; }

  private:
    ProvisioningInput input_;
};

// Value bytes count up from seed; the uint8_t cast wraps, so the 300-byte item starting at 0x30
// runs past 0xFF back to 0x00.
PersonalizationItem item(std::string_view dgi, std::size_t length, std::uint8_t seed) {
    PersonalizationItem it;
    it.dgi = unhex(dgi);
    bytes::SecureBytes data(length);
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<std::uint8_t>(seed + i);
    }
    it.data = data;
    return it;
}

// Six items in an order different from their tags, plus two post-personalization commands. With
// blocks of 245, only the 300-byte item (305 bytes with its tag and three-byte length) needs two
// blocks, which gives seven blocks in all.
ProvisioningInput station_like_input(std::uint8_t key_version) {
    ProvisioningInput in;
    in.transaction_id = "vopa-bench";
    in.items.push_back(item("a003", 48, 0x10));
    in.items.push_back(item("a001", 10, 0x20));
    in.items.push_back(item("a002", 300, 0x30));  // cut into two blocks
    in.items.push_back(item("a004", 200, 0x40));
    in.items.push_back(item("a005", 150, 0x50));
    in.items.push_back(item("a006", 16, 0x60));
    in.post_commands = {PostPersonalizationCommand{unhex("0a0101"), 0x00, 0xDB, 0x00, 0x00},
                        PostPersonalizationCommand{unhex("0b0101"), 0x00, 0xDB, 0x00, 0x00}};
    in.key_version = key_version;
    return in;
}

// Opens SCARD_SHARE_EXCLUSIVE on the reader: only possible when no other handle is open.
bool exclusive_connect_possible(const std::string& reader) {
    // Every failure path returns false, so a reader that cannot even get a context counts as held.
    SCARDCONTEXT context = 0;
    if (::SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        return false;
    }
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG rv = ::SCardConnect(context, reader.c_str(), SCARD_SHARE_EXCLUSIVE,
                                   SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    // The probe handle is released again so the check itself leaves the reader free.
    if (rv == SCARD_S_SUCCESS) {
        ::SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    ::SCardReleaseContext(context);
    return rv == SCARD_S_SUCCESS;
}

// Each test gets a fresh bench connection and the fob-a description; TearDown removes the card and
// waits for the reader to empty, so the next test starts with no card present.
class EngineOnBench : public ::testing::Test {
  protected:
    void SetUp() override {
        // bench_ is optional so TearDown can tell whether SetUp got as far as connecting.
        bench_.emplace(testing::FobBench::connect());
        fob_ = testing::test_fob("fob-a");
    }
    void TearDown() override {
        if (bench_) {
            bench_->remove(kReader);
            bench_->wait_empty(kReader, 1500ms);
        }
    }

    // Faults, when given, go into the card description the bench inserts; an empty object inserts
    // the fob unmodified. The ASSERT only returns from this helper, not from the calling test.
    void insert(json faults = json::object()) {
        json card = {{"fob", "fob-a"}};
        if (!faults.empty()) {
            card["faults"] = faults;
        }
        bench_->insert(kReader, card);
        ASSERT_TRUE(bench_->wait_present(kReader, 1500ms));
    }

    // A failed connection is thrown, so the test fails with the transport's display text.
    PcscTransport connect() {
        auto transport = PcscTransport::connect(testing::reader_name(kReader));
        if (!transport) {
            throw std::runtime_error(transport.error().display());
        }
        return std::move(*transport);
    }

    // The key version is the first byte of the hex key_version field in the fob description.
    std::uint8_t key_version() const { return unhex(fob_["key_version"].get<std::string>()).at(0); }

    // Every run gets a fresh copy of the station-like input with this fob's key version, plus the
    // fob's UID from its description. sleep_mode defaults to on, and the two static-key failure
    // tests turn it off.
    RunContext context(PcscTransport transport, ChannelSetup setup, bool sleep_mode = true) {
        return RunContext{std::make_unique<OneInput>(station_like_input(key_version())),
                          unhex(fob_["uid"].get<std::string>()),
                          std::move(transport),
                          245,
                          1,
                          false,
                          sleep_mode,
                          std::move(setup)};
    }

    // The established-channel mode as the station drives it: SELECT the applet, handshake, run.
    AuditRecord run_established(ApduTrace& handshake_trace) {
        // The SELECT and the handshake go into handshake_trace, not into the engine's record, so a
        // caller that wants the full exchange must join the two traces.
        auto transport = connect();
        const auto selected =
            transmit_traced(transport, CommandApdu::select(unhex("f000000421")), handshake_trace);
        EXPECT_TRUE(selected && selected->sw.is_success());
        auto opened =
            scp03::open_channel(transport, handshake_trace, key_version(),
                                key_of(fob_, "enc").view(), key_of(fob_, "mac").view(), 1);
        // On a failed handshake the test is marked failed and an empty AuditRecord comes back, so
        // the caller's checks fail.
        if (!opened) {
            ADD_FAILURE() << opened.error().display();
            return {};
        }
        return run_with_channel(
            context(std::move(transport), ChannelSetup::established(std::move(opened->channel))));
    }

    // Commands the bench has counted on this reader so far; taken before a run so the log can be
    // cut down to that run's commands.
    std::size_t commands_so_far() { return bench_->state(kReader)["commands"].get<std::size_t>(); }

    // Every TX entry of the trace is what the fob received, in order (withheld data excepted),
    // and every RX entry what it answered. Fob entries before `from` and UID reads are skipped.
    void expect_trace_matches_fob(const ApduTrace& trace, std::size_t from) {
        std::vector<json> received;
        const auto log = bench_->log(kReader);
        for (const auto& e : log["entries"]) {
            // Log entries are numbered by n. rfind with position 0 is a prefix test for ffca.
            if (e["n"].get<std::size_t>() > from &&
                e["cmd"].get<std::string>().rfind("ffca", 0) != 0) {
                received.push_back(e);
            }
        }
        std::size_t i = 0;
        for (std::size_t t = 0; t < trace.size(); ++t) {
            const auto& entry = trace[t];
            // i counts the commands matched so far, so an RX entry is checked against the answer
            // to the command consumed just before it, at i - 1.
            if (entry.direction == scp03::Direction::RX) {
                // An RX entry before any TX would index before the start of received.
                ASSERT_GT(i, 0u);
                EXPECT_EQ(to_hex(entry.apdu), received[i - 1]["rsp"].get<std::string>())
                    << "RX " << t;
                continue;
            }
            ASSERT_LT(i, received.size())
                << "trace has more commands than the fob received: " << log.dump();
            const auto cmd = received[i++]["cmd"].get<std::string>();
            // A withheld entry keeps only the header in apdu: the fob's hex must start with that
            // header and be exactly withheld bytes longer, at two hex digits per byte.
            if (entry.withheld) {
                EXPECT_EQ(cmd.substr(0, entry.apdu.size() * 2), to_hex(entry.apdu)) << *entry.label;
                EXPECT_EQ(cmd.size(), (entry.apdu.size() + *entry.withheld) * 2) << *entry.label;
            } else {
                EXPECT_EQ(cmd, to_hex(entry.apdu)) << *entry.label;
            }
        }
        // Once every trace entry is matched, any received command left over is one the engine sent
        // without tracing.
        EXPECT_EQ(i, received.size()) << "the fob received commands the trace does not show";
    }

    void expect_provisioned() {
        const auto state = bench_->state(kReader);
        EXPECT_EQ(state["lifecycle"], "FACTORY");
        // Key version 0 is fine here because only the items are compared; the fob must hold each
        // DGI's value exactly as given.
        const auto in = station_like_input(0);
        for (const auto& it : in.items) {
            EXPECT_EQ(state["dgis"][to_hex(it.dgi)], to_hex(it.data.view())) << to_hex(it.dgi);
        }
        EXPECT_EQ(state["post_commands"].size(), 2u);
    }

    std::optional<testing::FobBench> bench_;
    json fob_;
};

// An established channel: power saving on, six DGIs in seven blocks, FACTORY, two RAW commands.
TEST_F(EngineOnBench, EstablishedChannelRunProvisionsTheFobAndTracesEveryExchange) {
    insert();
    // Counted before the run so the trace comparison skips earlier commands on this reader.
    const auto before = commands_so_far();
    ApduTrace handshake;
    const auto record = run_established(handshake);
    ASSERT_EQ(record.overall_result, OverallResult::Success) << record.error.value_or("");
    EXPECT_EQ(record.stage_reached, Stage::PostPersonalization);
    EXPECT_EQ(record.transaction_id, "vopa-bench");
    // The first two words go from 0x0000 to 0x0002 and the flag is true, matching the config_word
    // the bench reports afterwards. The already-on test gives 0x0002, 0x0002, false instead.
    EXPECT_EQ(record.sleep_mode, (SleepModeReport{0x0000, 0x0002, true}));
    // Handshake entries go first because the SELECT and the handshake were sent before any command
    // of the engine.
    ApduTrace all = handshake;
    all.insert(all.end(), record.apdu_trace.begin(), record.apdu_trace.end());
    expect_trace_matches_fob(all, before);
    expect_provisioned();
    EXPECT_EQ(bench_->state(kReader)["config_word"], "0002");
    // An exclusive connect only succeeds if the engine released its handle on the reader at the
    // end of the run.
    EXPECT_TRUE(exclusive_connect_possible(testing::reader_name(kReader)));
}

// Static keys: the engine reads the UID, selects the applet and opens the channel itself.
TEST_F(EngineOnBench, StaticKeyRunProvisionsTheFob) {
    insert();
    const auto before = commands_so_far();
    // Only static keys are passed here, so the record's trace alone must cover every command after
    // before.
    const auto record = run_with_channel(
        context(connect(), ChannelSetup::static_keys(key_of(fob_, "enc"), key_of(fob_, "mac"))));
    ASSERT_EQ(record.overall_result, OverallResult::Success) << record.error.value_or("");
    EXPECT_EQ(to_hex(record.fob_uid), fob_["uid"].get<std::string>());
    // One handshake with the issuer domain for the power-saving word, one with the applet.
    const auto handshakes = std::ranges::count_if(record.apdu_trace, [](const auto& e) {
        return e.label && *e.label == "INITIALIZE UPDATE";
    });
    EXPECT_EQ(handshakes, 2);
    EXPECT_EQ(record.sleep_mode, (SleepModeReport{0x0000, 0x0002, true}));
    EXPECT_EQ(bench_->state(kReader)["config_word"], "0002");
    expect_trace_matches_fob(record.apdu_trace, before);
    expect_provisioned();
    EXPECT_TRUE(exclusive_connect_possible(testing::reader_name(kReader)));
}

// A refused payload block ends the run there; nothing after it reaches the fob.
TEST_F(EngineOnBench, RefusedPayloadBlockFailsAtPayloadDelivery) {
    // The expected error quotes the 6A80 the fault injects, together with its description.
    insert({{"sw", {{"e2:a002", "6A80"}}}});
    ApduTrace handshake;
    const auto record = run_established(handshake);
    EXPECT_EQ(record.overall_result, OverallResult::Failure);
    EXPECT_EQ(record.stage_reached, Stage::PayloadDelivery);
    EXPECT_EQ(record.error,
              "card rejected command (PAYLOAD_DELIVERY): 6A 80 (incorrect values in data field)");
    EXPECT_FALSE(record.sleep_mode);
    EXPECT_EQ(*record.apdu_trace.back().sw, (std::pair<std::uint8_t, std::uint8_t>{0x6A, 0x80}));
    // A refused block means the FACTORY transition is never reached.
    EXPECT_NE(bench_->state(kReader)["lifecycle"], "FACTORY");
    EXPECT_TRUE(exclusive_connect_possible(testing::reader_name(kReader)));
}

// The fob leaves the reader during the payload: transport failure, last command without answer.
TEST_F(EngineOnBench, FobPulledDuringPayloadFailsWithTransportError) {
    insert();
    // Own SELECT, INITIALIZE UPDATE, EXTERNAL AUTHENTICATE, three power-saving commands, then
    // the second payload block.
    bench_->set_faults(kReader, {{"pull_at", commands_so_far() + 8}});
    ApduTrace handshake;
    const auto record = run_established(handshake);
    EXPECT_EQ(record.stage_reached, Stage::PayloadDelivery);
    ASSERT_TRUE(record.provision_error);
    EXPECT_EQ(record.provision_error->kind(), ProvisionError::Kind::Transport);
    EXPECT_EQ(record.error->rfind("transport error: transport I/O error: ", 0), 0u)
        << *record.error;
    // The pulled command got no answer, so the trace ends on a TX entry.
    EXPECT_EQ(record.apdu_trace.back().direction, scp03::Direction::TX);
    EXPECT_EQ(*record.apdu_trace.back().label, "STORE DATA SPID (P2=01) (SM)");
    const auto entries = bench_->log(kReader)["entries"];
    EXPECT_EQ(entries.back()["note"], "pulled");
}

// A wrong card cryptogram stops the static-key run before anything is stored.
TEST_F(EngineOnBench, WrongCardCryptogramFailsAtExternalAuthenticate) {
    // The engine rejects the card cryptogram before sending EXTERNAL AUTHENTICATE, so the trace
    // ends with the INITIALIZE UPDATE command and its response.
    insert({{"bad_card_cryptogram", true}});
    const auto record = run_with_channel(context(
        connect(), ChannelSetup::static_keys(key_of(fob_, "enc"), key_of(fob_, "mac")), false));
    EXPECT_EQ(record.stage_reached, Stage::ExternalAuthenticate);
    EXPECT_EQ(record.error, "scp03 error: card cryptogram verification failed");
    ASSERT_GE(record.apdu_trace.size(), 2u);
    EXPECT_EQ(record.apdu_trace[record.apdu_trace.size() - 2].label, "INITIALIZE UPDATE");
    EXPECT_EQ(record.apdu_trace.back().direction, scp03::Direction::RX);
    // No DGI reached the fob's storage.
    EXPECT_TRUE(bench_->state(kReader)["dgis"].empty());
    EXPECT_TRUE(exclusive_connect_possible(testing::reader_name(kReader)));
}

// The fob refuses EXTERNAL AUTHENTICATE: mapped onto the engine's stage and status word.
TEST_F(EngineOnBench, RefusedExternalAuthenticateMapsToCardRejected) {
    // The fault answers 6300 to INS 82. A status word without a known meaning is still reported,
    // as "unknown status word".
    insert({{"sw", {{"82", "6300"}}}});
    const auto record = run_with_channel(context(
        connect(), ChannelSetup::static_keys(key_of(fob_, "enc"), key_of(fob_, "mac")), false));
    EXPECT_EQ(record.stage_reached, Stage::ExternalAuthenticate);
    EXPECT_EQ(record.error,
              "card rejected command (EXTERNAL_AUTHENTICATE): 63 00 (unknown status word)");
}

// Power saving already on: no SET, the report says so.
TEST_F(EngineOnBench, PowerSavingAlreadyOnIsNotWritten) {
    insert({{"power_saving_on", true}});
    ApduTrace handshake;
    const auto record = run_established(handshake);
    ASSERT_EQ(record.overall_result, OverallResult::Success) << record.error.value_or("");
    // The word already has 0x0002, so before and after are equal and nothing is written.
    EXPECT_EQ(record.sleep_mode, (SleepModeReport{0x0002, 0x0002, false}));
    // The trace alternates TX and RX, so the first payload block at index 2 means only one
    // power-saving command, the GET DATA, was sent.
    EXPECT_EQ(*record.apdu_trace.at(2).label, "STORE DATA Private Key (P2=00) (SM)");
}

// GET CONFIG refused plain: the step goes wrapped and the payload chains on after it.
TEST_F(EngineOnBench, ConfigNeedingMacIsReadAndWrittenWrapped) {
    insert({{"config_needs_mac", true}});
    ApduTrace handshake;
    const auto record = run_established(handshake);
    ASSERT_EQ(record.overall_result, OverallResult::Success) << record.error.value_or("");
    // Indices 0 and 1 are the refused plain GET DATA and its answer; the wrapped retry follows at
    // 2.
    EXPECT_EQ(*record.apdu_trace.at(2).label, "GET DATA (SM)");
    // The wrapped write of the word comes right after the retried read's answer at index 3.
    EXPECT_EQ(*record.apdu_trace.at(4).label, "STORE DATA (P1=88 P2=00) (SM)");
    EXPECT_EQ(bench_->state(kReader)["lifecycle"], "FACTORY");
}

}  // namespace
}  // namespace pn::provision
