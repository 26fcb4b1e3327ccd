// The station's promises under faults, on the card bench with the live key service: the fob
// pulled at every command of a whole provision-mode job, every key-service fault during a job,
// and the PC/SC service stopped and started again. Each test prints its rows of the matrix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/station_bench.hpp"
#include "pn/station/dispatch.hpp"
#include "pn/transport/pcsc.hpp"
#include "support/keyservice_control.hpp"
#include "support/keyservice_logs.hpp"

namespace pn::station {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BenchStation;
using testing::JobOutcome;
using testing::KeyServiceControl;

constexpr int kReader = 0;

struct MatrixRow {
    std::string fault;
    std::string position;
    std::string outcome;
    std::string texts;
};

std::string clip(std::string text, std::size_t width) {
    if (text.size() > width) {
        text.resize(width - 3);
        text += "...";
    }
    return text;
}

std::string pad(const std::string& text, std::size_t width) {
    std::string out = clip(text, width);
    out.resize(width, ' ');
    return out;
}

void print_matrix(const std::string& title, const std::vector<MatrixRow>& rows) {
    std::string out = "\n=== Fault matrix: " + title + " ===\n";
    out += pad("fault", 26) + " | " + pad("position", 34) + " | " + pad("outcome", 56) +
           " | texts seen\n";
    out += std::string(26, '-') + "-+-" + std::string(34, '-') + "-+-" + std::string(56, '-') +
           "-+-" + std::string(60, '-') + "\n";
    for (const auto& r : rows) {
        out += pad(r.fault, 26) + " | " + pad(r.position, 34) + " | " + pad(r.outcome, 56) + " | " +
               clip(r.texts, 150) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) {
            out += sep;
        }
        out += p;
    }
    return out;
}

int count_label(const JobOutcome& o, const std::string& label) {
    return static_cast<int>(std::count_if(o.steps.begin(), o.steps.end(),
                                          [&](const Step& s) { return s.label == label; }));
}

std::vector<std::string> failed_labels(const JobOutcome& o) {
    std::vector<std::string> out;
    for (const auto& s : o.steps) {
        if (!s.heading && s.status.kind() == StepStatus::Kind::Failed) {
            out.push_back(s.label);
        }
    }
    return out;
}

class FaultMatrix : public ::testing::Test {
  protected:
    void SetUp() override {
        control_.reset();
        bench_.remove(kReader);
        ASSERT_TRUE(bench_.wait_empty(kReader, 2s));
    }
    void TearDown() override { bench_.remove(kReader); }

    // A card swapped in place can be caught half-way by the next connect: the reader is
    // emptied first.
    void insert(const json& card) {
        bench_.remove(kReader);
        ASSERT_TRUE(bench_.wait_empty(kReader, 3s));
        bench_.insert(kReader, card);
        ASSERT_TRUE(bench_.wait_present(kReader, 3s));
    }

    // What every job must keep to: a result reached the window, the step list closes with the
    // result, nothing stays open, and a fob reported provisioned is provisioned.
    void expect_kept_promises(const JobOutcome& o, const BenchStation& station,
                              const std::string& row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(o.delivered);
        EXPECT_TRUE(o.closing_entry_matches()) << describe(o);
        EXPECT_EQ(o.open_cards, 0) << "a card connection was left open";
        EXPECT_EQ(o.open_contexts, 0) << "a PC/SC context was left open";
        if (o.success()) {
            const auto state = bench_.state(kReader);
            EXPECT_EQ(state["lifecycle"], "FACTORY") << "reported provisioned: " << state.dump();
            EXPECT_EQ(testing::fob_dgis(state), station.container_dgis())
                << "reported provisioned with other data than the container's";
        }
    }

    // Containers the service has seen reported as used.
    int reported_total() {
        int n = 0;
        const json state = control_.state();
        for (const auto& [uuid, c] : state["containers"].items()) {
            n += c.value("reported", false) ? 1 : 0;
        }
        return n;
    }

    static std::string describe(const JobOutcome& o) {
        std::vector<std::string> lines;
        for (const auto& s : o.steps) {
            lines.push_back(testing::describe_step(s));
        }
        return o.text() + "\n  " + joined(lines, "\n  ");
    }

    KeyServiceControl control_;
    pn::testing::FobBench bench_ = pn::testing::FobBench::connect();
};

// Where a command of the profile job falls: the first attempt up to its refused EXTERNAL
// AUTHENTICATE, the re-install up to INSTALL, the second attempt up to its EXTERNAL
// AUTHENTICATE, the factory transition up to the second post-personalization command, then
// validation.
std::vector<std::string> phases_of(const json& entries) {
    std::vector<std::string> out;
    std::string phase = "attempt 1";
    int ea_seen = 0;
    int post_seen = 0;
    for (const auto& e : entries) {
        out.push_back(phase);
        const std::string name = testing::command_name(e["cmd"].get<std::string>());
        if (name == "EXT AUTH") {
            ++ea_seen;
            if (ea_seen == 1 && phase == "attempt 1") {
                phase = "re-install";
            } else if (phase == "attempt 2") {
                phase = "transition";
            }
        } else if (name == "INSTALL" && phase == "re-install") {
            phase = "attempt 2";
        } else if (name.starts_with("POST-PERSO") && phase == "transition" && ++post_seen == 2) {
            phase = "validation";
        }
    }
    return out;
}

TEST_F(FaultMatrix, FobPulledAtEveryCommandFailsCleanlyAndIsProvisionedWhenPutBack) {
    // A job whose first attempt is refused at EXTERNAL AUTHENTICATE (re-install, second attempt,
    // factory transition, validation) is run healthy to count its commands. Then for every
    // command N the fob is pulled at N: the job shows a failure, closes its connection and never
    // reports the fob provisioned; put back as the pull left it, the next job provisions it.
    BenchStation station;
    station.usage_flag->store(true);
    ASSERT_TRUE(station.publish());
    const json refused_once = {{"sw_once", {{"applet/82", "6300"}}}};

    insert(json{{"fob", "fob-p"}, {"faults", refused_once}});
    const JobOutcome healthy = station.run_job(kReader);
    ASSERT_TRUE(healthy.success()) << describe(healthy);
    ASSERT_EQ(count_label(healthy, "Re-install applet (card already provisioned)"), 1);
    const json entries = bench_.log(kReader)["entries"];
    const std::size_t total = entries.size();
    ASSERT_GT(total, 20u);
    const auto phases = phases_of(entries);
    bench_.remove(kReader);
    ASSERT_TRUE(bench_.wait_empty(kReader, 3s));

    std::vector<MatrixRow> rows;
    for (std::size_t n = 1; n <= total; ++n) {
        const std::string position =
            std::to_string(n) + " " +
            testing::command_name(entries[n - 1]["cmd"].get<std::string>()) + " (" + phases[n - 1] +
            ")";
        SCOPED_TRACE("pulled at " + position);
        json faults = refused_once;
        faults["pull_at"] = n;
        insert(json{{"fob", "fob-p"}, {"faults", faults}});
        const int reported_before = reported_total();
        const JobOutcome pulled = station.run_job(kReader);
        expect_kept_promises(pulled, station, position);
        EXPECT_FALSE(pulled.success()) << "a pulled fob reported provisioned";
        EXPECT_EQ(reported_total(), reported_before) << "usage reported for a failed run";
        const json log = bench_.log(kReader)["entries"];
        const bool pull_seen =
            !log.empty() && log.back()["n"] == n && log.back()["note"] == "pulled";
        EXPECT_TRUE(pull_seen) << "the fob was not pulled at " << n;
        const json left = bench_.state(kReader);
        ASSERT_TRUE(bench_.wait_empty(kReader, 3s));

        // Put back as the pull left it.
        insert(json{{"fob", "fob-p"},
                    {"lifecycle", left["lifecycle"]},
                    {"applet_installed", left["applet_installed"]},
                    {"config_word", left["config_word"]},
                    {"sequence_counter", left["sequence_counter"]}});
        const JobOutcome back = station.run_job(kReader);
        expect_kept_promises(back, station, position + " put back");
        EXPECT_EQ(reported_total(), reported_before + (back.success() ? 1 : 0));
        const json after = bench_.state(kReader);
        EXPECT_TRUE(back.success()) << describe(back);
        EXPECT_EQ(after["lifecycle"], "FACTORY");
        bench_.remove(kReader);
        ASSERT_TRUE(bench_.wait_empty(kReader, 3s));

        std::string pulled_outcome = pulled.success() ? "PROVISIONED (wrong)" : "failure shown";
        pulled_outcome += std::string(", fob ") + left["lifecycle"].get<std::string>();
        if (!left["applet_installed"].get<bool>()) {
            pulled_outcome += " no applet";
        }
        const bool reinstalled =
            count_label(back, "Re-install applet (card already provisioned)") > 0;
        const std::string back_outcome =
            back.success() ? (reinstalled ? "provisioned after re-install" : "provisioned")
                           : "NOT provisioned";
        rows.push_back({"fob pulled", position, pulled_outcome + "; back: " + back_outcome,
                        pulled.text() + " | failed: " + joined(failed_labels(pulled), ", ")});
    }
    print_matrix("fob pulled at command N (" + std::to_string(total) + " commands)", rows);
}

// A port on which nothing listens: bound once, then closed.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct ServiceFault {
    std::string name;
    json switches;               // for the control endpoint; empty for the refused service
    std::string failed_step;     // the step of each attempt that fails
    std::string text_prefix;     // the failure text begins so
    std::string text_contains;   // ... and holds this
    bool short_timeout = false;  // the stall: a connection with a short HTTP time-out
};

TEST_F(FaultMatrix, KeyServiceFaultsGiveTheirErrorAndTheServerStageRetry) {
    // Every fault of the key service during a job: the attempt fails at its step with a clear
    // text, the job retries once without a re-install, the second attempt fails the same way
    // and the fob stays unprovisioned; with the service healthy again the next fob is
    // provisioned by the same connection.
    const json every = {{"status", 500}};
    const std::vector<ServiceFault> faults = {
        {"HTTP 500 on every request",
         {{"token", every}, {"seeds", every}, {"containers", every}, {"usage", every}},
         "Generate VOPA Container",
         "generate container: ",
         "500"},
        {"HTTP 401 on every request",
         {{"token", {{"status", 401}}},
          {"seeds", {{"status", 401}}},
          {"containers", {{"status", 401}}},
          {"usage", {{"status", 401}}}},
         "Generate VOPA Container",
         "generate container: ",
         "401"},
        {"stall past the time-out",
         {{"containers", {{"delay_ms", 2500}}}},
         "Generate VOPA Container",
         "generate container: ",
         "",
         true},
        {"malformed JSON",
         {{"containers", {{"malformed_json", true}}}},
         "Decrypt Container",
         "parse: ",
         ""},
        {"truncated container",
         {{"containers", {{"truncate", 100}}}},
         "Decrypt Container",
         "parse: ",
         ""},
        {"corrupted container",
         {{"containers", {{"corrupt", true}}}},
         "Decrypt Container",
         "decrypt: ",
         ""},
        {"bad signature",
         {{"containers", {{"bad_signature", true}}}},
         "Verify Container Signature",
         "container signature INVALID: ",
         ""},
        {"service gone (disconnect)",
         {{"containers", {{"disconnect", true}}}},
         "Generate VOPA Container",
         "generate container: ",
         ""},
        {"service gone (refused)", json(), "Generate VOPA Container", "generate container: ", ""},
    };

    BenchStation station;
    ASSERT_TRUE(station.publish());
    BenchStation short_station;
    ASSERT_TRUE(short_station.publish(1500ms));

    std::vector<MatrixRow> rows;
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        BenchStation& s = f.short_timeout ? short_station : station;
        std::string saved_base;
        if (f.switches.is_null()) {
            auto guard = s.connection().client->lock();
            ASSERT_TRUE(guard.has_value());
            saved_base = (*guard)->base_url;
            (*guard)->base_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/vopa";
        } else {
            control_.faults(f.switches);
        }
        insert(json{{"fob", "fob-p"}});
        const JobOutcome o = s.run_job(kReader);
        expect_kept_promises(o, s, f.name);
        EXPECT_FALSE(o.success());
        EXPECT_THAT(o.text(), ::testing::StartsWith(f.text_prefix));
        EXPECT_THAT(o.text(), ::testing::HasSubstr(f.text_contains));
        ASSERT_TRUE(o.result.has_value());
        if (o.result->has_value()) {
            ADD_FAILURE() << "the engine ran: " << describe(o);
        } else {
            EXPECT_FALSE(o.result->error().card_stage);
        }
        // The server-stage path: two attempts, no re-install, both failing at the same step.
        EXPECT_EQ(count_label(o, "Retry Provisioning (server stage)"), 1) << describe(o);
        EXPECT_EQ(count_label(o, "Re-install Applet"), 0) << describe(o);
        const auto failed = o.failed_steps();
        EXPECT_EQ(failed.size(), 2u) << describe(o);
        for (const auto& text : failed) {
            EXPECT_THAT(text, ::testing::StartsWith(f.failed_step + ": ")) << describe(o);
        }
        EXPECT_EQ(bench_.state(kReader)["lifecycle"], "SELECTABLE");

        // Healthy again: the next fob is provisioned.
        if (f.switches.is_null()) {
            auto guard = s.connection().client->lock();
            ASSERT_TRUE(guard.has_value());
            (*guard)->base_url = saved_base;
        } else {
            control_.faults(json::object());
        }
        if (f.short_timeout) {
            std::this_thread::sleep_for(1500ms);  // the stalled answers still drain
        }
        insert(json{{"fob", "fob-p"}});
        const JobOutcome next = s.run_job(kReader);
        expect_kept_promises(next, s, f.name + ", then healthy");
        EXPECT_TRUE(next.success()) << describe(next);
        bench_.remove(kReader);
        ASSERT_TRUE(bench_.wait_empty(kReader, 3s));

        rows.push_back(
            {f.name, "every container request",
             std::string(o.success() ? "PROVISIONED (wrong)" : "failure shown") + ", server retry" +
                 (next.success() ? "; next fob provisioned" : "; next fob NOT provisioned"),
             o.text()});
    }

    // The service forgets every token (as after a restart): the first attempt is refused with
    // 401, the server-stage retry renews the token and provisions the fob.
    {
        control_.revoke();
        insert(json{{"fob", "fob-p"}});
        const JobOutcome o = station.run_job(kReader);
        expect_kept_promises(o, station, "tokens revoked");
        EXPECT_TRUE(o.success()) << describe(o);
        EXPECT_EQ(count_label(o, "Retry Provisioning (server stage)"), 1) << describe(o);
        const auto failed = o.failed_steps();
        ASSERT_EQ(failed.size(), 1u) << describe(o);
        EXPECT_THAT(failed[0],
                    ::testing::StartsWith("Generate VOPA Container: generate container: HTTP 401"));
        rows.push_back(
            {"tokens revoked", "first container request",
             o.success() ? "401 shown, server retry renews token, provisioned" : "NOT provisioned",
             failed.empty() ? o.text() : failed[0]});
    }

    // The usage report refused: the fob stays reported provisioned (it is), the failure is
    // logged, and the next usage report goes through.
    {
        testing::CapturedLog log;
        station.usage_flag->store(true);
        control_.faults(json{{"usage", {{"status", 500}}}});
        insert(json{{"fob", "fob-p"}});
        const JobOutcome o = station.run_job(kReader);
        expect_kept_promises(o, station, "usage report refused");
        EXPECT_TRUE(o.success()) << describe(o);
        std::string warned;
        for (const auto& m : log.messages(pn::log::Level::Warn)) {
            if (m.starts_with("Report Usage failed: ")) {
                warned = m;
            }
        }
        EXPECT_THAT(warned, ::testing::HasSubstr("HTTP 500"));
        EXPECT_EQ(reported_total(), 0);
        control_.faults(json::object());
        insert(json{{"fob", "fob-p"}});
        const JobOutcome next = station.run_job(kReader);
        expect_kept_promises(next, station, "usage report refused, then healthy");
        EXPECT_TRUE(next.success()) << describe(next);
        EXPECT_EQ(reported_total(), 1);
        station.usage_flag->store(false);
        rows.push_back({"HTTP 500 on usage report", "usage report after success",
                        std::string(o.success() ? "provisioned" : "NOT provisioned") +
                            ", not reported" +
                            (next.success() ? "; next fob provisioned, reported"
                                            : "; next fob NOT provisioned"),
                        warned});
    }
    print_matrix("key service faults during a job", rows);
}

// The station as the window runs it: the reader monitor and the dispatcher starting the jobs.
class MonitoredStation {
  public:
    explicit MonitoredStation(BenchStation& station) : station_(station) {
        auto [events_tx, events_rx] = transport::make_channel<transport::ReaderEvent>();
        auto [ui_tx, ui_rx] = transport::make_channel<UiMessage>();
        ui_rx_.emplace(std::move(ui_rx));
        Dispatcher dispatcher{
            std::move(events_rx), std::move(ui_tx), station.counter, station.slot, jobs_,
            station.api,          run_fob_job};
        auto started = start_dispatcher(std::move(dispatcher));
        EXPECT_TRUE(started.has_value());
        if (started) {
            dispatch_thread_ = std::move(*started);
        }
        monitor_ = transport::start_monitor(std::move(events_tx));
    }
    ~MonitoredStation() {
        monitor_ = transport::MonitorHandle();
        if (dispatch_thread_.joinable()) {
            dispatch_thread_.join();
        }
        shutdown_jobs(*station_.counter, *jobs_);
    }

    // Messages until `done` says so or the limit passes; the provisioning results are kept.
    std::vector<std::string> messages_until(const std::function<bool(const UiMessage&)>& done,
                                            std::chrono::seconds limit) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = ui_rx_->recv_for(100ms);
            if (!m) {
                continue;
            }
            out.push_back(describe(*m));
            if (auto* f = std::get_if<UiMessage::ProvisionFinished>(&m->value)) {
                results.push_back(*f->result);
            }
            if (done(*m)) {
                return out;
            }
        }
        out.push_back("<time-out>");
        return out;
    }

    static std::string describe(const UiMessage& m) {
        if (std::holds_alternative<UiMessage::FobDetected>(m.value)) {
            return "FobDetected";
        }
        if (std::holds_alternative<UiMessage::FobRemoved>(m.value)) {
            return "FobRemoved";
        }
        if (const auto* e = std::get_if<UiMessage::Error>(&m.value)) {
            return "Error(" + e->text + ")";
        }
        if (const auto* f = std::get_if<UiMessage::ProvisionFinished>(&m.value)) {
            const AttemptResult& r = *f->result;
            if (!r.has_value()) {
                return "ProvisionFinished(failed: " + r.error().message + ")";
            }
            return r->success ? "ProvisionFinished(provisioned)"
                              : "ProvisionFinished(failed: " + r->error.value_or("?") + ")";
        }
        return "ReaderUpdate";
    }

    std::vector<AttemptResult> results;

  private:
    BenchStation& station_;
    SharedJobRegistry jobs_ = std::make_shared<JobRegistry>();
    std::optional<UiReceiver> ui_rx_;
    std::thread dispatch_thread_;
    transport::MonitorHandle monitor_;
};

// Takes the fob off the reader and waits until the window has been told.
void take_off(pn::testing::FobBench& bench, MonitoredStation& window) {
    bench.remove(kReader);
    ASSERT_TRUE(bench.wait_empty(kReader, 3s));
    static_cast<void>(window.messages_until(
        [](const UiMessage& m) { return std::holds_alternative<UiMessage::FobRemoved>(m.value); },
        5s));
}

bool is_service_error(const UiMessage& m) {
    const auto* e = std::get_if<UiMessage::Error>(&m.value);
    return e != nullptr && e->text.starts_with("PC/SC service error: ");
}

bool is_provisioned(const UiMessage& m) {
    const auto* f = std::get_if<UiMessage::ProvisionFinished>(&m.value);
    return f != nullptr && f->result->has_value() && (*f->result)->success;
}

bool is_finished(const UiMessage& m) {
    return std::holds_alternative<UiMessage::ProvisionFinished>(m.value);
}

TEST_F(FaultMatrix, PcscServiceStoppedIsReportedAndTheReaderPickedUpAgain) {
    // The PC/SC service stopped between runs: the window gets the service error, and once the
    // service is back the next fob is detected and provisioned. Stopped during a run: the job
    // fails and says so, the service error is reported, and after the restart the same fob is
    // detected again and provisioned. No connection is left open.
    BenchStation station;
    ASSERT_TRUE(station.publish());
    std::vector<MatrixRow> rows;
    {
        MonitoredStation window(station);
        bench_.stop_pcscd();
        const auto stopped = window.messages_until(is_service_error, 12s);
        EXPECT_THAT(stopped,
                    ::testing::Contains(::testing::StartsWith("Error(PC/SC service error: ")));
        bench_.start_pcscd();
        insert(json{{"fob", "fob-p"}});
        const auto next = window.messages_until(is_finished, 30s);
        EXPECT_THAT(next, ::testing::Contains("ProvisionFinished(provisioned)"))
            << joined(next, ", ");
        EXPECT_EQ(bench_.state(kReader)["lifecycle"], "FACTORY");
        rows.push_back({"PC/SC stopped, restarted", "between runs",
                        next.empty() || next.back() != "ProvisionFinished(provisioned)"
                            ? "NOT picked up again"
                            : "service error shown; next fob provisioned",
                        joined(stopped, ", ") + " || " + joined(next, ", ")});
        take_off(bench_, window);

        // During a run: the container request is held up while the service goes away.
        window.results.clear();
        control_.faults(json{{"containers", {{"delay_ms", 2000}, {"times", 1}}}});
        insert(json{{"fob", "fob-p"}});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        const auto waiting = [&] {
            for (const auto& s : snapshot_steps(*station.steps)) {
                if (s.label == "Generate VOPA Container" &&
                    s.status.kind() == StepStatus::Kind::InProgress) {
                    return true;
                }
            }
            return false;
        };
        while (!waiting() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(waiting());
        bench_.stop_pcscd();
        bool error_seen = false;
        const auto during = window.messages_until(
            [&](const UiMessage& m) {
                error_seen = error_seen || is_service_error(m);
                return error_seen && window.results.size() >= 1;
            },
            20s);
        EXPECT_TRUE(error_seen) << joined(during, ", ");
        ASSERT_EQ(window.results.size(), 1u) << joined(during, ", ");
        EXPECT_FALSE(window.results[0].has_value() && window.results[0]->success);
        const auto left = bench_.state(kReader)["lifecycle"];
        bench_.start_pcscd();
        const auto after = window.messages_until(is_provisioned, 30s);
        EXPECT_THAT(after, ::testing::Contains("ProvisionFinished(provisioned)"))
            << joined(after, ", ");
        EXPECT_EQ(bench_.state(kReader)["lifecycle"], "FACTORY");
        rows.push_back({"PC/SC stopped, restarted", "during a run (container wait)",
                        std::string(window.results[0].has_value() && window.results[0]->success
                                        ? "PROVISIONED (wrong)"
                                        : "failure shown") +
                            ", fob " + left.get<std::string>() +
                            (after.empty() || after.back() != "ProvisionFinished(provisioned)"
                                 ? "; NOT picked up again"
                                 : "; picked up again, provisioned"),
                        joined(during, ", ") + " || " + joined(after, ", ")});
    }
    EXPECT_EQ(station.api->open_cards(), 0);
    EXPECT_EQ(station.api->open_contexts(), 0);
    print_matrix("PC/SC service", rows);
}

TEST_F(FaultMatrix, FobPulledAndPutBackWhileItsJobRunsIsProvisionedOnce) {
    // The operator's slip: the fob leaves the reader in the middle of its job and is put back at
    // once. Either the reader monitor sees the removal and a new detection, and the new job
    // provisions the fob while the old one delivers nothing after that detection; or the swap
    // falls between two of its looks, and the same job's retry provisions the fob put back.
    // Either way the window ends with the fob provisioned as the fob holds it.
    struct Slip {
        std::string where;
        json faults;  // the pull, for the fob; empty: taken off during the container wait
    };
    const std::vector<Slip> slips = {
        {"INITIALIZE UPDATE (attempt 1)", {{"pull_on", "50"}}},
        {"during the container request", json()},
        {"first payload STORE DATA", {{"pull_on", "e2:a001"}}},
        {"post-personalization (after FACTORY)", {{"pull_on", "db"}}},
        {"GENERAL AUTHENTICATE (validation)", {{"pull_on", "87"}}},
    };
    BenchStation station;
    ASSERT_TRUE(station.publish());
    std::vector<MatrixRow> rows;
    MonitoredStation window(station);
    for (const auto& slip : slips) {
        SCOPED_TRACE(slip.where);
        window.results.clear();
        if (slip.faults.is_null()) {
            control_.faults(json{{"containers", {{"delay_ms", 1500}, {"times", 1}}}});
            insert(json{{"fob", "fob-p"}});
        } else {
            insert(json{{"fob", "fob-p"}, {"faults", slip.faults}});
        }
        // Wait for the pull (or take the fob off while the job waits for its container).
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool off = false;
        while (!off && std::chrono::steady_clock::now() < deadline) {
            if (slip.faults.is_null()) {
                for (const auto& st : snapshot_steps(*station.steps)) {
                    if (st.label == "Generate VOPA Container" &&
                        st.status.kind() == StepStatus::Kind::InProgress) {
                        bench_.remove(kReader);
                        off = true;
                    }
                }
            } else {
                off = !bench_.state(kReader)["present"].get<bool>();
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(off);
        const json left = bench_.state(kReader);
        bench_.insert(kReader, json{{"fob", "fob-p"},
                                    {"lifecycle", left["lifecycle"]},
                                    {"applet_installed", left["applet_installed"]},
                                    {"config_word", left["config_word"]},
                                    {"sequence_counter", left["sequence_counter"]}});
        // Until the fob is provisioned, then until the station is quiet: a detection of the fob
        // put back that the monitor makes after the old job's result starts a job of its own,
        // which is waited for as well.
        auto seen = window.messages_until(is_provisioned, 40s);
        const auto quiet_deadline = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < quiet_deadline) {
            // Whatever arrives within 3 s; nothing means the station is quiet.
            auto more = window.messages_until([](const UiMessage&) { return false; }, 3s);
            more.pop_back();  // the time-out marker
            if (more.empty()) {
                break;
            }
            seen.insert(seen.end(), more.begin(), more.end());
            const auto detected = std::find(more.rbegin(), more.rend(), "FobDetected");
            const bool answered = std::any_of(more.rbegin(), detected, [](const std::string& m) {
                return m.starts_with("ProvisionFinished(");
            });
            if (detected != more.rend() && !answered) {
                auto rest = window.messages_until(is_finished, 40s);
                seen.insert(seen.end(), rest.begin(), rest.end());
            }
        }
        const json state = bench_.state(kReader);
        EXPECT_THAT(seen, ::testing::Contains("ProvisionFinished(provisioned)"))
            << joined(seen, ", ");
        EXPECT_EQ(state["lifecycle"], "FACTORY");
        EXPECT_EQ(testing::fob_dgis(state), station.container_dgis());
        // One result at most after each detection: a second one would be the superseded job
        // speaking after the new detection. The last detection's job provisioned the fob.
        int detections = 0;
        int provisioned_after = 0;  // detections before the first provisioned result
        std::vector<int> results_after(1, 0);
        std::string last_result;
        for (const auto& m : seen) {
            if (m == "FobDetected") {
                ++detections;
                results_after.push_back(0);
            } else if (m.starts_with("ProvisionFinished(")) {
                ++results_after.back();
                last_result = m;
                if (m == "ProvisionFinished(provisioned)" && provisioned_after == 0) {
                    provisioned_after = detections;
                }
            }
        }
        for (std::size_t i = 1; i < results_after.size(); ++i) {
            EXPECT_LE(results_after[i], 1)
                << "a stale result after detection " << i << ": " << joined(seen, ", ");
        }
        EXPECT_EQ(last_result, "ProvisionFinished(provisioned)") << joined(seen, ", ");
        rows.push_back(
            {"fob pulled, put back", slip.where,
             std::string(state["lifecycle"] == "FACTORY" ? "provisioned" : "NOT provisioned") +
                 (provisioned_after >= 2 ? " by the new job" : " by the same job's retry") +
                 (state["applet_installs"].get<int>() > 0 ? " (after re-install)" : "") +
                 (detections > provisioned_after ? "; seen again, provisioned again" : ""),
             joined(seen, ", ")});
        take_off(bench_, window);
    }
    print_matrix("fob pulled and put back during its job (reader monitor)", rows);
}

}  // namespace
}  // namespace pn::station
