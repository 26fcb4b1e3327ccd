// A station on the card bench for fault runs: a context published from a real connection to the
// live test key service, fob jobs run one at a time through the real job body, and a PC/SC
// service seam that counts the contexts and card connections still open.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pn/station/connect_action.hpp"
#include "pn/station/container_parser.hpp"
#include "pn/station/fob_job.hpp"
#include "pn/station/station_context.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_config.hpp"
#include "pn/testing/fob_bench.hpp"
#include "pn/transport/forwarding_pcsc_api.hpp"
#include "support/keyservice_control.hpp"
#include "support/recording_http.hpp"
#include "support/step_text.hpp"

namespace pn::station::testing {

using namespace std::chrono_literals;

// The system's PC/SC service, with a count of what is open: every connection of a job must be
// gone when the job ends.
class CountingPcscApi final : public transport::ForwardingPcscApi {
  public:
    CountingPcscApi() : ForwardingPcscApi(transport::system_pcsc_api()) {}

    transport::PcscResult establish_context(std::uint32_t scope,
                                            transport::PcscContext& context) override {
        const auto r = ForwardingPcscApi::establish_context(scope, context);
        if (r == transport::pcsc::kSuccess) {
            ++contexts_;
        }
        return r;
    }
    transport::PcscResult release_context(transport::PcscContext context) override {
        --contexts_;
        return ForwardingPcscApi::release_context(context);
    }
    transport::PcscResult connect(transport::PcscContext context, const char* reader,
                                  std::uint32_t share_mode, std::uint32_t preferred_protocols,
                                  transport::PcscCard& card,
                                  std::uint32_t& active_protocol) override {
        const auto r = ForwardingPcscApi::connect(context, reader, share_mode, preferred_protocols,
                                                  card, active_protocol);
        if (r == transport::pcsc::kSuccess) {
            ++cards_;
        }
        return r;
    }
    transport::PcscResult disconnect(transport::PcscCard card, std::uint32_t disposition) override {
        --cards_;
        return ForwardingPcscApi::disconnect(card, disposition);
    }

    int open_contexts() const { return contexts_.load(); }
    int open_cards() const { return cards_.load(); }

  private:
    std::atomic<int> contexts_{0};
    std::atomic<int> cards_{0};
};

// What one job left behind.
struct JobOutcome {
    bool delivered = false;  // a ProvisionFinished arrived within the limit
    std::optional<AttemptResult> result;
    std::vector<Step> steps;
    int open_contexts = 0;  // after the job thread ended
    int open_cards = 0;

    bool success() const { return result && result->has_value() && (*result)->success; }
    // The text the window shows for the result: the failure's message or the report's error.
    std::string text() const {
        if (!result) {
            return "<no result>";
        }
        if (!result->has_value()) {
            return result->error().message;
        }
        return (*result)->success ? "provisioned" : (*result)->error.value_or("?");
    }
    // The failed steps' texts, in order.
    std::vector<std::string> failed_steps() const {
        std::vector<std::string> out;
        for (const auto& s : steps) {
            if (!s.heading && s.status.kind() == StepStatus::Kind::Failed) {
                out.push_back(s.label + ": " + s.status.message());
            }
        }
        return out;
    }
    // The closing entry matches the result: "SUCCESS" done, or the failure heading with the text.
    bool closing_entry_matches() const {
        if (steps.empty()) {
            return false;
        }
        const Step& last = steps.back();
        if (success()) {
            return last.heading && last.label == "SUCCESS" &&
                   last.status.kind() == StepStatus::Kind::Done;
        }
        return last.heading && last.label == "FAILURE: " + text() &&
               last.status.kind() == StepStatus::Kind::Failed && last.status.message() == text();
    }
};

// A container's fields as DGI -> hex; empty when the container cannot be read with `key`.
inline std::map<std::string, std::string> container_dgis(bytes::ByteView container,
                                                         const ContainerKey& key) {
    std::map<std::string, std::string> out;
    auto parsed = parse_container(container);
    if (!parsed) {
        return out;
    }
    auto payload = decrypt_payload(parsed->payload, key.view());
    if (!payload) {
        return out;
    }
    const std::vector<std::pair<FieldKind::Tag, std::string>> dgi_of = {
        {FieldKind::Tag::Spid, "a001"},       {FieldKind::Tag::FobPubCert, "a002"},
        {FieldKind::Tag::FobPrivKey, "a003"}, {FieldKind::Tag::DraNfcIca, "a004"},
        {FieldKind::Tag::DraNfcRoot, "a005"}, {FieldKind::Tag::Irk, "a006"}};
    for (const auto& field : payload->fields) {
        for (const auto& [tag, dgi] : dgi_of) {
            if (field.kind == FieldKind(tag) && !out.contains(dgi)) {
                out[dgi] = bytes::to_hex(field.data.view());
            }
        }
    }
    return out;
}

class BenchStation {
  public:
    BenchStation() {
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    }

    // Logs in, asks for a seed and publishes the context, as the connect action does.
    // `timeout` 0 keeps the configuration's HTTP time-out.
    ::testing::AssertionResult publish(std::chrono::milliseconds timeout = 0ms) {
        auto parsed = parse_vopa_config(read_text(keyservice_file("vopa-config.toml")));
        if (!parsed) {
            return ::testing::AssertionFailure() << parsed.error();
        }
        const VopaConfig& config = *parsed;
        VopaConnectParams p = connect_params(config, read_text(keyservice_file("passphrase.txt")));
        if (timeout.count() > 0) {
            p.timeout = timeout;
        }
        auto connection = connect_vopa(std::move(p));
        if (!connection) {
            return ::testing::AssertionFailure() << connection.error();
        }
        http = install_recording_http(*connection->client);
        const auto seed = request_seed(*connection->client);
        if (!seed) {
            return ::testing::AssertionFailure() << seed.error();
        }
        auto key = derive_seed_keys(seed->seed, config.vopa.seed_derivation_constant);
        if (!key) {
            return ::testing::AssertionFailure() << key.error();
        }
        StationContext context;
        context.seed_uuid = seed->seed_uuid;
        context.station_id = config.vopa.station_id;
        context.container_type_id = config.vopa.container_type_id;
        context.key_bundle_type = config.vopa.key_bundle_type;
        context.signing_pubkey_path = keyservice_file("signing-pubkey.pem");
        context.connection = *connection;
        context.steps = steps;
        context.report_usage_enabled = usage_flag;
        context.container_key = *key;
        container_key = *key;
        connection_ = *connection;
        slot->publish(std::move(context));
        return ::testing::AssertionSuccess();
    }

    // One provision-mode job for the card on `reader`, through the real job body; waits for its
    // result (at most `limit`) and for the job thread to end.
    JobOutcome run_job(int reader, std::chrono::seconds limit = 40s) {
        auto [tx, rx] = transport::make_channel<UiMessage>();
        FobJob job{std::move(tx),
                   pn::testing::reader_name(reader),
                   slot,
                   counter,
                   counter->count_card([](std::uint64_t) {}),
                   true,
                   api,
                   nullptr};
        std::thread thread(run_fob_job, std::move(job));
        JobOutcome out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = rx.recv_for(100ms);
            if (!m) {
                if (rx.disconnected()) {
                    break;
                }
                continue;
            }
            if (auto* f = std::get_if<UiMessage::ProvisionFinished>(&m->value)) {
                out.result = std::move(*f->result);
                out.delivered = true;
                break;
            }
        }
        if (!out.delivered) {
            ADD_FAILURE() << "the job delivered no result within " << limit.count() << " s";
        }
        thread.join();  // a job that hangs stops the test here (CTest's time-out)
        out.steps = snapshot_steps(*steps);
        out.open_contexts = api->open_contexts();
        out.open_cards = api->open_cards();
        return out;
    }

    // The last container's fields as DGI -> hex, for comparing with what the fob stored.
    std::map<std::string, std::string> container_dgis() const {
        if (http == nullptr) {
            return {};
        }
        return testing::container_dgis(http->record().last_container, container_key);
    }

    const VopaConnection& connection() const { return connection_; }

    std::shared_ptr<CountingPcscApi> api = std::make_shared<CountingPcscApi>();
    SharedSteps steps = make_step_list();
    SharedFlag usage_flag = std::make_shared<std::atomic<bool>>(false);
    SharedContextSlot slot = std::make_shared<StationContextSlot>();
    SharedRunCounter counter = std::make_shared<RunCounter>();
    RecordingHttp* http = nullptr;
    ContainerKey container_key;

  private:
    VopaConnection connection_;
};

// The fob's stored DGIs as DGI -> hex.
inline std::map<std::string, std::string> fob_dgis(const nlohmann::json& state) {
    std::map<std::string, std::string> out;
    if (state.contains("dgis")) {
        for (const auto& [dgi, hex] : state["dgis"].items()) {
            out[dgi] = hex.get<std::string>();
        }
    }
    return out;
}

// A short name of a command as the fob logged it (hex of the bytes received).
inline std::string command_name(const std::string& cmd_hex) {
    if (cmd_hex.size() < 4) {
        return cmd_hex;
    }
    const std::string cla_ins = cmd_hex.substr(0, 4);
    const std::string ins = cmd_hex.substr(2, 2);
    if (cla_ins == "ffca") {
        return "UID";
    }
    const std::string p1p2 = cmd_hex.size() >= 8 ? cmd_hex.substr(4, 4) : "";
    if (ins == "a4") {
        return "SELECT";
    }
    if (ins == "50") {
        return "INIT UPDATE";
    }
    if (ins == "82") {
        return "EXT AUTH";
    }
    if (ins == "ca") {
        return "GET DATA " + p1p2;
    }
    if (ins == "cb") {
        return "GET DATA (cert)";
    }
    if (ins == "c0") {
        return "GET RESPONSE";
    }
    if (ins == "e2") {
        return "STORE DATA " + p1p2;
    }
    if (ins == "87") {
        return "GEN AUTH";
    }
    if (ins == "f2") {
        return "GET STATUS";
    }
    if (ins == "e4") {
        return "DELETE";
    }
    if (ins == "e6") {
        return "INSTALL";
    }
    if (ins == "db") {
        return "POST-PERSO " + p1p2;
    }
    return "INS " + ins;
}

}  // namespace pn::station::testing
