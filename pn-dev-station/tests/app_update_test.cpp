#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <thread>

#include "pn/station/app_state.hpp"
#include "pn/station/update.hpp"
#include "support/draw_recorder.hpp"
#include "support/test_app.hpp"

namespace pn::station {
namespace {

using namespace std::chrono_literals;
using testing::RecordingFrame;

ProvisionReport report(bool success) {
    ProvisionReport r;
    r.stage = "POST_PERSONALIZATION";
    r.uid = "04f364f29e7ee6";
    r.audit_json = "{}";
    r.success = success;
    return r;
}

const ReaderState kStopped{ReaderState::Error{"NFC monitor stopped"}};

TEST(UpdateMessages, SeveralMessagesAreAppliedInOneFrameInOrder) {
    auto t = testing::make_test_app();
    auto& app = *t->app;
    push_heading(*app.steps, "Read Key Fob ID");
    t->tx->send(UiMessage::fob_detected());
    t->tx->send(UiMessage::provision_finished(report(true)));
    t->tx->send(UiMessage::fob_removed());
    RecordingFrame frame;
    update(app, frame);
    EXPECT_EQ(app.reader_state, ReaderState{ReaderState::Waiting{}});
    EXPECT_FALSE(app.last_outcome.has_value());
    EXPECT_TRUE(snapshot_steps(*app.steps).empty());
    EXPECT_EQ(app.status, "VOPA Provisioning OK");
    EXPECT_EQ(frame.immediate_repaints, 3);
    EXPECT_EQ(frame.delayed_repaints, std::vector<std::chrono::milliseconds>{100ms});
    EXPECT_EQ(frame.panels, (std::vector<std::string>{"bottom:log_panel", "central"}));
}

enum class Outcome { Kept, New, Cleared };  // the earlier outcome stays, is replaced, is gone

// The status line of the earlier fob's result.
constexpr std::string_view kEarlierStatus = "VOPA Provisioning OK";

struct MessageCase {
    const char* name;
    std::function<UiMessage()> message;
    ReaderState reader_state;  // after the message (Waiting before)
    std::string status;        // after (the earlier fob's kEarlierStatus before)
    Outcome outcome;
    bool outcome_success;  // of the outcome after the message, when there is one
};
void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateMessageTable : public ::testing::TestWithParam<MessageCase> {};

TEST_P(UpdateMessageTable, EffectOnTheState) {
    const auto& c = GetParam();
    auto t = testing::make_test_app();
    auto& app = *t->app;
    app.status = kEarlierStatus;
    ProvisionReport earlier = report(true);
    earlier.uid = "earlier";
    app.last_outcome = earlier;
    t->tx->send(c.message());
    RecordingFrame frame;
    update(app, frame);
    EXPECT_EQ(app.reader_state, c.reader_state);
    EXPECT_EQ(app.status, c.status);
    if (c.outcome == Outcome::Cleared) {
        EXPECT_FALSE(app.last_outcome.has_value());
    } else {
        ASSERT_TRUE(app.last_outcome.has_value());
        EXPECT_EQ(app.last_outcome->uid, c.outcome == Outcome::New ? "04f364f29e7ee6" : "earlier");
        EXPECT_EQ(app.last_outcome->success, c.outcome_success);
    }
    EXPECT_EQ(frame.immediate_repaints, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateMessageTable,
    ::testing::Values(
        // The earlier fob's outcome goes; its result's status line stays while the new fob runs.
        MessageCase{"fob_detected",
                    [] { return UiMessage::fob_detected(); },
                    {ReaderState::FobDetected{}},
                    std::string(kEarlierStatus),
                    Outcome::Cleared,
                    false},
        MessageCase{"error",
                    [] { return UiMessage::error("PC/SC service error: gone"); },
                    {ReaderState::Error{"PC/SC service error: gone"}},
                    std::string(kEarlierStatus),
                    Outcome::Kept,
                    true},
        MessageCase{"reader_update",
                    [] { return UiMessage::reader_update({ReaderState::NoReaders{}}); },
                    {ReaderState::NoReaders{}},
                    std::string(kEarlierStatus),
                    Outcome::Kept,
                    true},
        MessageCase{"attempt_error_keeps_outcome",
                    [] {
                        return UiMessage::provision_finished(std::unexpected(AttemptError{
                            "VOPA session key mismatch: card cryptogram verification failed",
                            false}));
                    },
                    {ReaderState::Waiting{}},
                    "VOPA Provisioning error: VOPA session key mismatch: card cryptogram "
                    "verification failed",
                    Outcome::Kept,
                    true},
        MessageCase{"failed_report_is_stored",
                    [] { return UiMessage::provision_finished(report(false)); },
                    {ReaderState::Waiting{}},
                    "VOPA Provisioning FAILED",
                    Outcome::New,
                    false}));

// The job of a pulled fob may finish after the removal and still deliver its result (no newer
// fob was detected yet). The next fob's steps must not show under that fob's outcome or audit
// record; the result's status line stays, as after every result, until the next result.
struct StaleCase {
    const char* name;
    std::function<UiMessage()> stale_result;
    std::string status;  // the stale result's status line
};
void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class StaleResult : public ::testing::TestWithParam<StaleCase> {};

TEST_P(StaleResult, NextFobDetectedShowsNoOutcomeOfThePulledFob) {
    auto t = testing::make_test_app();
    auto& app = *t->app;
    app.connection.emplace();
    app.seed_uuid = "6f1c0c1e-8d4b-4a55-9a3e-2b7f9c0d1e2f";
    app.status = "Connecting to Corvane... CONNECTED";
    RecordingFrame frame;
    t->tx->send(UiMessage::fob_detected());
    update(app, frame);
    push_heading(*app.steps, "Read Key Fob ID");
    begin_step(*app.steps, "Generate Container");

    t->tx->send(UiMessage::fob_removed());
    t->tx->send(GetParam().stale_result());
    frame.next_frame();
    update(app, frame);
    ASSERT_EQ(app.status, GetParam().status);  // the stale result did arrive

    // The next fob: its job has begun its first steps by the time the window draws.
    t->tx->send(UiMessage::fob_detected());
    push_heading(*app.steps, "Read Key Fob ID");
    begin_step(*app.steps, "Connect");
    frame.next_frame();
    update(app, frame);
    EXPECT_FALSE(app.last_outcome.has_value());
    EXPECT_EQ(app.status, GetParam().status);
    EXPECT_EQ(frame.ui.find(testing::Drawn::Kind::Collapsing, "Audit record (JSON)"), nullptr);
    std::vector<std::string> provisioning;
    for (const auto& text : frame.ui.labels()) {
        if (text.find("Provisioning") != std::string::npos) {
            provisioning.push_back(text);
        }
    }
    EXPECT_EQ(provisioning, std::vector<std::string>{GetParam().status})
        << "a line of the pulled fob's outcome is shown";
    EXPECT_NE(frame.ui.find_label("Connect ... IN PROGRESS"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleResult,
    ::testing::Values(StaleCase{"failed_report",
                                [] {
                                    ProvisionReport r = report(false);
                                    r.stage = "PAYLOAD_DELIVERY";
                                    r.error = "transport error: card removed";
                                    return UiMessage::provision_finished(std::move(r));
                                },
                                "VOPA Provisioning FAILED"},
                      StaleCase{"attempt_error",
                                [] {
                                    return UiMessage::provision_finished(std::unexpected(
                                        AttemptError{"Container request failed: HTTP 503", true}));
                                },
                                "VOPA Provisioning error: Container request failed: HTTP 503"}));

TEST(UpdateFrames, WithoutMessagesOnlyTheTimedRepaintAndThePanels) {
    auto t = testing::make_test_app();
    RecordingFrame frame;
    update(*t->app, frame);
    EXPECT_EQ(frame.immediate_repaints, 0);
    EXPECT_EQ(frame.delayed_repaints, std::vector<std::chrono::milliseconds>{100ms});
    EXPECT_EQ(frame.panels, (std::vector<std::string>{"bottom:log_panel", "central"}));
    EXPECT_NE(frame.ui.find_label("Enter config path and key passphrase to connect."), nullptr);
}

TEST(UpdateFrames, DisconnectedChannelSetsMonitorStoppedAndRepaintsOnceNotEveryFrame) {
    auto t = testing::make_test_app();
    t->tx->send(UiMessage::fob_detected());
    t->tx.reset();  // every sender gone
    RecordingFrame frame;
    update(*t->app, frame);
    EXPECT_EQ(t->app->reader_state, kStopped);
    EXPECT_EQ(frame.immediate_repaints, 2);  // the message, then the change of state
    for (int i = 0; i < 3; ++i) {
        frame.next_frame();
        update(*t->app, frame);
        EXPECT_EQ(t->app->reader_state, kStopped);
        EXPECT_EQ(frame.immediate_repaints, 0);
        EXPECT_EQ(frame.delayed_repaints, std::vector<std::chrono::milliseconds>{100ms});
    }
}

// ---- creation and shutdown ----

// A PC/SC service that refuses the context (no service): the monitor reports it and asks again.
class NoService final : public transport::PcscApi {
  public:
    std::atomic<int> contexts_asked{0};
    transport::PcscResult establish_context(std::uint32_t, transport::PcscContext&) override {
        ++contexts_asked;
        return transport::pcsc::kNoService;
    }
    transport::PcscResult release_context(transport::PcscContext) override { return 0; }
    transport::PcscResult list_readers(transport::PcscContext, std::span<char>,
                                       std::uint32_t&) override {
        return transport::pcsc::kNoService;
    }
    transport::PcscResult get_status_change(transport::PcscContext, std::uint32_t,
                                            std::span<transport::PcscReaderState>) override {
        return transport::pcsc::kNoService;
    }
    transport::PcscResult connect(transport::PcscContext, const char*, std::uint32_t, std::uint32_t,
                                  transport::PcscCard&, std::uint32_t&) override {
        return transport::pcsc::kNoService;
    }
    transport::PcscResult reconnect(transport::PcscCard, std::uint32_t, std::uint32_t,
                                    std::uint32_t, std::uint32_t&) override {
        return transport::pcsc::kNoService;
    }
    transport::PcscResult disconnect(transport::PcscCard, std::uint32_t) override { return 0; }
    transport::PcscResult transmit(transport::PcscCard, transport::PcscPci, bytes::ByteView,
                                   std::span<std::uint8_t>, std::uint32_t&) override {
        return transport::pcsc::kNoService;
    }
    transport::PcscResult get_attrib(transport::PcscCard, std::uint32_t, std::span<std::uint8_t>,
                                     std::uint32_t&) override {
        return transport::pcsc::kNoService;
    }
    // Its pauses are short, so the retrying monitor does not flood the channels.
    void sleep(std::chrono::milliseconds) override { std::this_thread::sleep_for(1ms); }
};

TEST(CreateApp, MonitorErrorReachesTheWindowAndTheMonitorKeepsAskingForTheService) {
    // A station started before the service runs shows the monitor's error, not a stopped
    // monitor, and goes on asking for a context until it is closed.
    auto api = std::make_shared<NoService>();
    AppOptions options;
    options.api = api;
    auto app = create_app(std::make_shared<LogBuffer>(), std::move(options));
    ASSERT_TRUE(app->monitor.has_value());
    ASSERT_TRUE(app->dispatcher.has_value());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (api->contexts_asked.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(api->contexts_asked.load(), 3);
    // The monitor's error reaches the window through the dispatcher thread, which may not have
    // passed it on yet: frames are drawn, as the window's loop does, until the state changes.
    RecordingFrame frame;
    update(*app, frame);
    while (app->reader_state == ReaderState{ReaderState::Waiting{}} &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        frame.next_frame();
        update(*app, frame);
    }
    EXPECT_FALSE(app->ui_rx->disconnected());
    EXPECT_EQ(app->reader_state,
              (ReaderState{ReaderState::Error{
                  "PC/SC context: The Smart card resource manager is not running"}}));
    // Shutdown joins the monitor and the dispatcher: nothing holds the service any more.
    app.reset();
    EXPECT_EQ(api.use_count(), 1);
}

TEST(CreateApp, MonitorThreadThatCannotStartIsReportedAndNoDispatcherRuns) {
    AppOptions options;
    options.api = std::make_shared<NoService>();
    options.start_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto app = create_app(std::make_shared<LogBuffer>(), std::move(options));
    EXPECT_FALSE(app->monitor.has_value());
    EXPECT_FALSE(app->dispatcher.has_value());
    auto message = app->ui_rx->try_recv();
    ASSERT_TRUE(message.has_value());
    const auto* error = std::get_if<UiMessage::Error>(&message->value);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->text.starts_with("PC/SC service error: spawn monitor thread: "))
        << error->text;
    RecordingFrame frame;
    update(*app, frame);
    EXPECT_EQ(app->reader_state, kStopped);
}

TEST(CreateApp, StartsWithDefaultsAndAnEmptyState) {
    AppOptions options;
    options.api = std::make_shared<NoService>();
    options.config_dir = std::filesystem::temp_directory_path() / "pn-no-such-dir-for-config";
    auto app = create_app(std::make_shared<LogBuffer>(), std::move(options));
    EXPECT_EQ(app->config_path.view(), "");
    EXPECT_EQ(app->station_id, "TPS-01");
    EXPECT_EQ(app->container_type_id, "0x0900");
    EXPECT_EQ(app->key_bundle_type, "dev");
    EXPECT_EQ(app->signing_pubkey_path, "data/corvane_signing_pubkey.pem");
    EXPECT_FALSE(app->report_usage_enabled->load());
    EXPECT_FALSE(app->shared_context->has_context());
    EXPECT_EQ(app->reader_state, ReaderState{ReaderState::Waiting{}});
    EXPECT_TRUE(app->passphrase.empty());
}

struct DiscoveryCase {
    const char* name;
    bool in_data;
    bool at_top;
    bool top_is_directory;
    std::string expected;
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigDiscovery : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(ConfigDiscovery, FirstExistingCandidate) {
    const auto& c = GetParam();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pn-discovery-" + std::to_string(::getpid()) + "-" + c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "data");
    if (c.in_data) {
        std::ofstream(dir / "data" / "vopa-config.toml") << "";
    }
    if (c.at_top) {
        std::ofstream(dir / "vopa-config.toml") << "";
    }
    if (c.top_is_directory) {
        std::filesystem::create_directories(dir / "vopa-config.toml");
    }
    EXPECT_EQ(discover_config_path(dir), c.expected);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDiscovery,
    ::testing::Values(DiscoveryCase{"both", true, true, false, "data/vopa-config.toml"},
                      DiscoveryCase{"only_top", false, true, false, "vopa-config.toml"},
                      DiscoveryCase{"neither", false, false, false, ""},
                      DiscoveryCase{"directory_at_top", false, false, true, "vopa-config.toml"}));

}  // namespace
}  // namespace pn::station
