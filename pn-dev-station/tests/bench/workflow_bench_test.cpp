// The station workflow end to end: the real reader monitor and dispatcher, the simulated fob on
// the card bench, and a context published from a real connection to the live test key service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/station_bench.hpp"
#include "pn/station/dispatch.hpp"
#include "pn/station/fob_job.hpp"
#include "pn/station/station_context.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_config.hpp"
#include "pn/testing/fob_bench.hpp"
#include "pn/transport/pcsc.hpp"
#include "support/keyservice_control.hpp"
#include "support/keyservice_logs.hpp"
#include "support/recording_http.hpp"
#include "support/step_text.hpp"

namespace pn::station {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pn::log::Level;
using testing::CapturedLog;
using testing::describe_steps;
using ::testing::HasSubstr;
using testing::keyservice_file;
using testing::KeyServiceControl;
using testing::read_text;

constexpr int kReader = 0;
constexpr int kOtherReader = 1;

std::string describe(const UiMessage& m) {
    struct Visitor {
        std::string operator()(const UiMessage::FobDetected&) const { return "FobDetected"; }
        std::string operator()(const UiMessage::FobRemoved&) const { return "FobRemoved"; }
        std::string operator()(const UiMessage::Error& e) const { return "Error(" + e.text + ")"; }
        std::string operator()(const UiMessage::ReaderUpdate& u) const {
            const auto& v = u.state->value;
            if (std::holds_alternative<ReaderState::NoReaders>(v)) {
                return "ReaderUpdate(NoReaders)";
            }
            if (std::holds_alternative<ReaderState::FobRead>(v)) {
                return "ReaderUpdate(FobRead)";
            }
            if (std::holds_alternative<ReaderState::FobIdentified>(v)) {
                return "ReaderUpdate(FobIdentified)";
            }
            if (const auto* e = std::get_if<ReaderState::Error>(&v)) {
                return "ReaderUpdate(Error(" + e->text + "))";
            }
            return "ReaderUpdate(other)";
        }
        std::string operator()(const UiMessage::ProvisionFinished&) const {
            return "ProvisionFinished";
        }
    };
    return std::visit(Visitor{}, m.value);
}

// The step entries of one attempt that gets through to the engine.
std::vector<std::string> attempt_steps() {
    return {"Connect to card [done]",
            "Select ISD [done]",
            "Select Key Fob Applet [done]",
            "# Get VOPA Data",
            "Initialize SCP03 [done]",
            "Generate VOPA Container [done]",
            "Decrypt Container [done]",
            "Verify Container Signature [done]",
            "Verify Session Keys [done]",
            "External Authenticate [done]",
            "# Provision Data",
            "Store Personalization Data [done]",
            "# Data Validation",
            "Verify certs + signature [done]"};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

class WorkflowBench : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        control_.reset();
        bench_.remove(kReader);
        bench_.remove(kOtherReader);
        ASSERT_TRUE(bench_.wait_empty(kReader, 2s));
        ASSERT_TRUE(bench_.wait_empty(kOtherReader, 2s));

        auto [events_tx, events_rx] = transport::make_channel<transport::ReaderEvent>();
        auto [ui_tx, ui_rx] = transport::make_channel<UiMessage>();
        ui_rx_.emplace(std::move(ui_rx));
        Dispatcher dispatcher{
            std::move(events_rx),         std::move(ui_tx), station_.counter, station_.slot, jobs_,
            transport::system_pcsc_api(), run_fob_job};
        auto started = start_dispatcher(std::move(dispatcher));
        ASSERT_TRUE(started.has_value()) << started.error();
        dispatch_thread_ = std::move(*started);
        monitor_ = transport::start_monitor(std::move(events_tx));
        ASSERT_TRUE(monitor_.running());
    }

    void TearDown() override {
        monitor_ = transport::MonitorHandle();  // stops and joins; the dispatcher then ends
        if (dispatch_thread_.joinable()) {
            dispatch_thread_.join();
        }
        shutdown_jobs(*station_.counter, *jobs_);
        bench_.remove(kReader);
        bench_.remove(kOtherReader);
    }

    // What the connect action publishes: login, seed, container key, from the fixture's files.
    void publish_context() { ASSERT_TRUE(station_.publish()); }

    // Messages until the job's result (ProvisionFinished or a read-mode update) arrives.
    std::vector<std::string> messages_until_result(std::chrono::seconds limit = 40s) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = ui_rx_->recv_for(200ms);
            if (!m) {
                continue;
            }
            out.push_back(describe(*m));
            if (auto* f = std::get_if<UiMessage::ProvisionFinished>(&m->value)) {
                result_ = std::move(*f->result);
                return out;
            }
            if (auto* u = std::get_if<UiMessage::ReaderUpdate>(&m->value);
                u && !std::holds_alternative<ReaderState::NoReaders>(u->state->value)) {
                state_ = std::move(*u->state);
                return out;
            }
        }
        ADD_FAILURE() << "no result within the limit";
        return out;
    }

    void insert(int reader, const json& card) {
        bench_.insert(reader, card);
        ASSERT_TRUE(bench_.wait_present(reader, 3s));
    }

    std::vector<std::string> nfc_reader_log(Level level) {
        std::vector<std::string> out;
        for (const auto& e : log_.events()) {
            if (e.target == "pn_dev_station::nfc_reader" && e.level == level) {
                out.push_back(e.message);
            }
        }
        return out;
    }

    CapturedLog log_;
    KeyServiceControl control_;
    pn::testing::FobBench bench_ = pn::testing::FobBench::connect();
    testing::BenchStation station_;
    SharedJobRegistry jobs_ = std::make_shared<JobRegistry>();
    std::optional<UiReceiver> ui_rx_;
    std::thread dispatch_thread_;
    transport::MonitorHandle monitor_;
    std::optional<AttemptResult> result_;
    std::optional<ReaderState> state_;
};

// The audit record with its dynamic values replaced: the transaction id, the time, the bytes of
// every APDU (MACs, ciphertext, session values), and the run of STORE DATA blocks before the
// FACTORY transition (their number follows the certificates' lengths) folded into one entry.
std::string normalized_audit(const std::string& text) {
    nlohmann::ordered_json audit = nlohmann::ordered_json::parse(text);
    audit["transaction_id"] = "@TX@";
    audit["timestamp_iso8601"] = "@TS@";
    nlohmann::ordered_json trace = nlohmann::ordered_json::array();
    bool in_store = false;
    for (auto entry : audit["apdu_trace"]) {
        entry["apdu"] = "@HEX@";
        const std::string label = entry.value("label", "");
        const bool factory = label.find("FACTORY") != std::string::npos;
        const bool store_block =
            label.starts_with("STORE DATA") && label.ends_with("(SM)") && !factory;
        if (store_block || (in_store && entry["direction"] == "RX")) {
            if (!in_store) {
                trace.push_back(nlohmann::ordered_json{{"direction", "TX"},
                                                       {"apdu", "@HEX@"},
                                                       {"sw", nullptr},
                                                       {"label", "@STORE DATA BLOCKS@"}});
            }
            in_store = true;
            continue;
        }
        in_store = false;
        if (factory) {
            entry["label"] = "STORE DATA \u2192 FACTORY (P2=@N@) (SM)";
        }
        trace.push_back(entry);
    }
    audit["apdu_trace"] = trace;
    return audit.dump(2);
}

std::string rx_ok() {
    return "    {\n      \"direction\": \"RX\",\n      \"apdu\": \"@HEX@\",\n      \"sw\": [\n     "
           "   144,\n"
           "        0\n      ]\n    }";
}
std::string tx(const std::string& label) {
    return "    {\n      \"direction\": \"TX\",\n      \"apdu\": \"@HEX@\",\n      \"sw\": null,\n"
           "      \"label\": \"" +
           label + "\"\n    }";
}

// Power saving (GET CONFIG, SET, GET CONFIG), the payload blocks, the FACTORY transition and the
// two post-personalization commands, each answered 90 00.
std::string expected_audit() {
    return "{\n"
           "  \"transaction_id\": \"@TX@\",\n"
           "  \"fob_uid\": \"2b7c91e04f5d63a8c0e1\",\n"
           "  \"timestamp_iso8601\": \"@TS@\",\n"
           "  \"overall_result\": \"Success\",\n"
           "  \"stage_reached\": \"PostPersonalization\",\n"
           "  \"sleep_mode\": {\n"
           "    \"before\": 0,\n"
           "    \"after\": 2,\n"
           "    \"written\": true\n"
           "  },\n"
           "  \"apdu_trace\": [\n" +
           tx("GET DATA") + ",\n" + rx_ok() + ",\n" + tx("STORE DATA (P1=88 P2=00)") + ",\n" +
           rx_ok() + ",\n" + tx("GET DATA") + ",\n" + rx_ok() + ",\n" + tx("@STORE DATA BLOCKS@") +
           ",\n" + tx("STORE DATA \u2192 FACTORY (P2=@N@) (SM)") + ",\n" + rx_ok() + ",\n" +
           tx("RAW") + ",\n" + rx_ok() + ",\n" + tx("RAW") + ",\n" + rx_ok() + "\n  ]\n}";
}

TEST_F(WorkflowBench, ProvisionsFobPToFactoryWithTheContainersData) {
    // A published context and fob-p on the reader: one FobDetected, one successful
    // ProvisionFinished; the fob is in FACTORY holding every DGI as the container gave it,
    // validation passes and the step list shows one clean attempt.
    publish_context();
    insert(kReader, json{{"fob", "fob-p"}});

    const auto messages = messages_until_result();
    EXPECT_EQ(messages, (std::vector<std::string>{"FobDetected", "ProvisionFinished"}));
    ASSERT_TRUE(result_.has_value());
    ASSERT_TRUE(result_->has_value()) << result_->error().message;
    const ProvisionReport& report = **result_;
    EXPECT_TRUE(report.success) << report.error.value_or("");
    EXPECT_EQ(report.stage, "POST_PERSONALIZATION");
    EXPECT_EQ(report.uid, "2b7c91e04f5d63a8c0e1");
    EXPECT_FALSE(report.error.has_value());
    ASSERT_TRUE(report.container_uuid.has_value());
    EXPECT_TRUE(is_plain_uuid(*report.container_uuid));

    const auto state = bench_.state(kReader);
    EXPECT_EQ(state["lifecycle"], "FACTORY");
    const auto expected_dgis = station_.container_dgis();
    EXPECT_EQ(expected_dgis.size(), 6u);
    EXPECT_EQ(testing::fob_dgis(bench_.state(kReader)), expected_dgis) << state.dump();

    EXPECT_EQ(describe_steps(*station_.steps),
              concat({{"# Read Key Fob ID"}, attempt_steps(), {"# SUCCESS [done]"}}));

    // The text is the standard two-space form; its content, dynamic values aside, as written.
    EXPECT_EQ(nlohmann::ordered_json::parse(report.audit_json).dump(2), report.audit_json);
    EXPECT_EQ(normalized_audit(report.audit_json), expected_audit()) << report.audit_json;
    EXPECT_EQ(json::parse(report.audit_json)["apdu_trace"].size(), report.apdu_count);

    EXPECT_THAT(log_.messages(Level::Info),
                ::testing::Contains("Report Usage skipped: checkbox disabled"));
    EXPECT_THAT(nfc_reader_log(Level::Warn), ::testing::IsEmpty());
    // The service issued one container for this fob and nothing was reported.
    const auto ks_state = control_.state();
    EXPECT_EQ(ks_state["containers"].size(), 1u);
}

TEST_F(WorkflowBench, ServerStageFailureIsRetriedOnce) {
    // The first container request fails with HTTP 500: the job retries at once (no re-install)
    // and the second attempt provisions the fob.
    publish_context();
    control_.faults(json{{"containers", {{"status", 500}, {"times", 1}}}});
    insert(kReader, json{{"fob", "fob-p"}});

    EXPECT_EQ(messages_until_result(),
              (std::vector<std::string>{"FobDetected", "ProvisionFinished"}));
    ASSERT_TRUE(result_ && result_->has_value());
    EXPECT_TRUE((*result_)->success) << (*result_)->error.value_or("");
    const auto steps = describe_steps(*station_.steps);
    ASSERT_GE(steps.size(), 7u);
    EXPECT_THAT(steps[6], ::testing::StartsWith(
                              "Generate VOPA Container [failed: generate container: HTTP 500"));
    EXPECT_EQ(
        std::vector<std::string>(steps.begin() + 7, steps.end()),
        concat({{"# Retry Provisioning (server stage)"}, attempt_steps(), {"# SUCCESS [done]"}}));
    const auto warns = nfc_reader_log(Level::Warn);
    ASSERT_GE(warns.size(), 3u);
    EXPECT_THAT(warns[0], ::testing::StartsWith("generate container: HTTP 500"));
    EXPECT_THAT(warns[1], ::testing::EndsWith(" — VOPA/server stage"));
    EXPECT_EQ(warns[2], "Provisioning failed at VOPA/server stage, retrying once");
    EXPECT_EQ(bench_.state(kReader)["lifecycle"], "FACTORY");
}

TEST_F(WorkflowBench, CardStageFailureReinstallsTheAppletAndRetries) {
    // EXTERNAL AUTHENTICATE refused once: the applet is re-installed (DELETE, INSTALL through
    // the issuer domain) and the second attempt provisions the fob.
    publish_context();
    json faults = {{"sw_once", {{"applet/82", "6300"}}}};
    insert(kReader, json{{"fob", "fob-p"}, {"faults", faults}});

    EXPECT_EQ(messages_until_result(),
              (std::vector<std::string>{"FobDetected", "ProvisionFinished"}));
    ASSERT_TRUE(result_ && result_->has_value()) << result_->error().message;
    EXPECT_TRUE((*result_)->success) << (*result_)->error.value_or("");
    const auto steps = describe_steps(*station_.steps);
    ASSERT_GE(steps.size(), 10u);
    EXPECT_EQ(steps[10],
              "External Authenticate [failed: EA: card rejected (EXTERNAL AUTHENTICATE): SW 6300]");
    EXPECT_EQ(std::vector<std::string>(steps.begin() + 11, steps.end()),
              concat({{"# Re-install Applet", "Re-install applet (card already provisioned) [done]",
                       "# Retry Provisioning"},
                      attempt_steps(),
                      {"# SUCCESS [done]"}}));
    const auto state = bench_.state(kReader);
    EXPECT_EQ(state["applet_installs"], 1);
    EXPECT_EQ(state["applet_deletes"], 1);
    EXPECT_EQ(state["lifecycle"], "FACTORY");
    EXPECT_THAT(nfc_reader_log(Level::Info),
                ::testing::Contains("Re-install succeeded, retrying provisioning"));
}

TEST_F(WorkflowBench, FailedReinstallEndsWithTheFirstAttemptsFailure) {
    // INITIALIZE UPDATE refused on the applet (card stage) and INSTALL refused on the issuer
    // domain: no second attempt; the closing entry carries attempt 1's message.
    publish_context();
    json faults = {{"sw", {{"applet/50", "6985"}, {"e6", "6A80"}}}};
    insert(kReader, json{{"fob", "fob-p"}, {"faults", faults}});

    EXPECT_EQ(messages_until_result(),
              (std::vector<std::string>{"FobDetected", "ProvisionFinished"}));
    ASSERT_TRUE(result_.has_value());
    ASSERT_FALSE(result_->has_value());
    EXPECT_EQ(result_->error().message, "INIT UPDATE failed: SW 6985");
    EXPECT_TRUE(result_->error().card_stage);
    EXPECT_EQ(describe_steps(*station_.steps),
              (std::vector<std::string>{
                  "# Read Key Fob ID", "Connect to card [done]", "Select ISD [done]",
                  "Select Key Fob Applet [done]", "# Get VOPA Data",
                  "Initialize SCP03 [failed: INIT UPDATE failed: SW 6985]", "# Re-install Applet",
                  "Re-install applet (card already provisioned) [failed: card rejected (INSTALL): "
                  "SW 6A80]",
                  "# FAILURE: INIT UPDATE failed: SW 6985 [failed: INIT UPDATE failed: SW 6985]"}));
    EXPECT_THAT(nfc_reader_log(Level::Error),
                ::testing::ElementsAre("Re-install failed: card rejected (INSTALL): SW 6A80"));
    EXPECT_EQ(control_.state()["containers"].size(), 0u);
}

TEST_F(WorkflowBench, SecondAttemptFailingIsFinal) {
    // Both container requests fail: exactly two attempts, the closing entry reflects the second.
    publish_context();
    control_.faults(json{{"containers", {{"status", 503}, {"times", 2}}}});
    insert(kReader, json{{"fob", "fob-p"}});

    EXPECT_EQ(messages_until_result(),
              (std::vector<std::string>{"FobDetected", "ProvisionFinished"}));
    ASSERT_TRUE(result_.has_value());
    ASSERT_FALSE(result_->has_value());
    EXPECT_THAT(result_->error().message, ::testing::StartsWith("generate container: HTTP 503"));
    const auto steps = describe_steps(*station_.steps);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "# FAILURE: " + result_->error().message +
                                " [failed: " + result_->error().message + "]");
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "Connect to card [done]"), 2);
    EXPECT_EQ(bench_.state(kReader)["lifecycle"], "SELECTABLE");
}

TEST_F(WorkflowBench, ReadModeAuthenticatesWithTheProfileKeys) {
    // No context published: read mode; profile C7E3 authenticates fob-p and EXTERNAL
    // AUTHENTICATE is accepted. Nothing is written to the step list.
    insert(kReader, json{{"fob", "fob-p"}});
    EXPECT_EQ(messages_until_result(),
              (std::vector<std::string>{"FobDetected", "ReaderUpdate(FobRead)"}));
    ASSERT_TRUE(state_.has_value());
    const auto& r = std::get<ReaderState::FobRead>(state_->value).report;
    EXPECT_EQ(r.reader_name, pn::testing::reader_name(kReader));
    EXPECT_EQ(r.uid, "04f364f29e7ee6");
    EXPECT_EQ(r.chip_id, "2b7c91e04f5d63a8c0e1");
    // vpcd does not offer the ATR attribute: read mode then reports it unknown.
    EXPECT_THAT(r.atr, ::testing::AnyOf("3b80800101", "<unknown>"));
    EXPECT_EQ(r.qzt, "C7E3");
    EXPECT_EQ(r.key_version, 0x30);
    EXPECT_EQ(r.scp_id, 0x03);
    EXPECT_EQ(r.scp_i, 0x70);
    EXPECT_EQ(r.host_challenge.size(), 16u);
    EXPECT_EQ(r.card_challenge.size(), 16u);
    EXPECT_EQ(r.card_cryptogram.size(), 16u);
    EXPECT_EQ(r.sequence_counter.size(), 6u);
    EXPECT_EQ(r.auth_status, "Authenticated (local keys)");
    EXPECT_EQ(r.external_auth, "EXTERNAL AUTHENTICATE OK");
    EXPECT_TRUE(snapshot_steps(*station_.steps).empty());
    EXPECT_TRUE(bench_.state(kReader)["secure_channel"].get<bool>());
}

TEST_F(WorkflowBench, ReadModeWithoutProfileSendsNoExternalAuthenticate) {
    // A QZT id without a device profile: FobRead with "No keys for QZT ID BEEF", no cryptogram,
    // and no EXTERNAL AUTHENTICATE reaches the card.
    insert(kReader, json{{"fob", "fob-p"}, {"qzt_id", "beef"}});
    EXPECT_EQ(messages_until_result(),
              (std::vector<std::string>{"FobDetected", "ReaderUpdate(FobRead)"}));
    ASSERT_TRUE(state_.has_value());
    const auto& r = std::get<ReaderState::FobRead>(state_->value).report;
    EXPECT_EQ(r.qzt, "BEEF");
    EXPECT_EQ(r.auth_status, "No keys for QZT ID BEEF");
    EXPECT_EQ(r.card_cryptogram, "");
    EXPECT_EQ(r.external_auth, "");
    const auto log =
        bench_.log(kReader);  // a range-for over log(...)["entries"] reads freed memory
    for (const auto& entry : log["entries"]) {
        EXPECT_FALSE(entry["cmd"].get<std::string>().starts_with("8482")) << entry.dump();
    }
}

TEST_F(WorkflowBench, ReadModeWithAShortInitializeUpdateAnswerIdentifiesOnly) {
    // INITIALIZE UPDATE answered 90 00 without its 32 data bytes: FobIdentified, not FobRead.
    insert(kReader, json{{"fob", "fob-p"}, {"faults", {{"sw", {{"50", "9000"}}}}}});
    EXPECT_EQ(messages_until_result(),
              (std::vector<std::string>{"FobDetected", "ReaderUpdate(FobIdentified)"}));
    ASSERT_TRUE(state_.has_value());
    const auto& r = std::get<ReaderState::FobIdentified>(state_->value);
    EXPECT_EQ(r.reader_name, pn::testing::reader_name(kReader));
    EXPECT_EQ(r.uid, "04f364f29e7ee6");
    EXPECT_THAT(r.atr, ::testing::AnyOf("3b80800101", "<unknown>"));
}

TEST_F(WorkflowBench, ResultOfAnOlderFobIsNotDelivered) {
    // fob-a's container request is held up at the service; meanwhile fob-p takes its place on
    // the reader. Only fob-p's result reaches the window; fob-a's job writes nothing more to
    // the step list, opens no new connection and ends without delivering.
    publish_context();
    control_.faults(json{{"containers", {{"delay_ms", 3000}, {"times", 1}}}});
    insert(kReader, json{{"fob", "fob-a"}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto waiting_for_container = [&] {
        const auto steps = describe_steps(*station_.steps);
        return std::find(steps.begin(), steps.end(), "Generate VOPA Container ...") != steps.end();
    };
    while (!waiting_for_container() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waiting_for_container());
    insert(kReader, json{{"fob", "fob-p"}});

    EXPECT_EQ(messages_until_result(60s),
              (std::vector<std::string>{"FobDetected", "FobRemoved", "FobDetected",
                                        "ProvisionFinished"}));
    ASSERT_TRUE(result_ && result_->has_value());
    EXPECT_EQ((*result_)->uid, "2b7c91e04f5d63a8c0e1");
    EXPECT_TRUE((*result_)->success) << (*result_)->error.value_or("");
    shutdown_jobs(*station_.counter, *jobs_);
    std::vector<std::string> late;
    while (auto m = ui_rx_->try_recv()) {
        late.push_back(describe(*m));
    }
    EXPECT_THAT(late, ::testing::IsEmpty());
    EXPECT_EQ(station_.counter->value(), 2u);
    EXPECT_EQ(describe_steps(*station_.steps),
              concat({{"# Read Key Fob ID"}, attempt_steps(), {"# SUCCESS [done]"}}));
    EXPECT_EQ(bench_.state(kReader)["applet_installs"], 0);
}

}  // namespace
}  // namespace pn::station
