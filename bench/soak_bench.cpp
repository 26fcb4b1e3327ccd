// The soak run: many fobs in a row through the whole station without a window. The real reader
// monitor and dispatcher, provision-mode jobs with a context published from a real connection
// to the live test key service, the simulated fob-p re-placed for every fob. Every fob must be
// provisioned and validated, and the key service must have issued exactly one container per fob
// and received no usage report: the reports stay off, as the station runs (their switch is off
// and cannot be turned on in the window).
//
// At the start and every --every fobs it prints the process's resident memory, open
// descriptors and threads, and the time per fob split into the station's own time, the time
// waiting for the card (PC/SC calls) and the time waiting for the key service (HTTPS).
// Only correctness decides the exit status: every fob provisioned, the counts matching, and
// descriptors and threads back at their start values. The figures are printed, never judged.
//
//   pn-soak-bench [--fobs N] [--every K]      (defaults 1000 and 100)
#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pn/log/log.hpp"
#include "pn/station/dispatch.hpp"
#include "pn/station/fob_job.hpp"
#include "pn/station/log_capture.hpp"
#include "pn/station/station_context.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_config.hpp"
#include "pn/testing/fob_bench.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"
#include "support/keyservice_control.hpp"
#include "support/recording_http.hpp"
#include "test_service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace station = pn::station;
using Clock = std::chrono::steady_clock;

constexpr int kReader = 0;
constexpr std::string_view kFobName = "fob-p";

// Passes every PC/SC call on and adds up the time spent inside all of them: each one is a round
// trip to the PC/SC service, and connect, transmit and disconnect wait for the card. Pauses
// the station asks for through the API count as waiting too.
class WaitTimedPcsc final : public pn::transport::PcscApi {
  public:
    explicit WaitTimedPcsc(std::shared_ptr<pn::transport::PcscApi> inner)
        : inner_(std::move(inner)) {}

    std::chrono::nanoseconds waiting() const {
        return std::chrono::nanoseconds(waiting_ns_.load());
    }
    std::chrono::nanoseconds pauses() const { return std::chrono::nanoseconds(pause_ns_.load()); }

    pn::transport::PcscResult establish_context(std::uint32_t scope,
                                                pn::transport::PcscContext& context) override {
        return timed([&] { return inner_->establish_context(scope, context); });
    }
    pn::transport::PcscResult release_context(pn::transport::PcscContext context) override {
        return timed([&] { return inner_->release_context(context); });
    }
    pn::transport::PcscResult list_readers(pn::transport::PcscContext context,
                                           std::span<char> buffer, std::uint32_t& length) override {
        return timed([&] { return inner_->list_readers(context, buffer, length); });
    }
    pn::transport::PcscResult get_status_change(
        pn::transport::PcscContext context, std::uint32_t timeout_ms,
        std::span<pn::transport::PcscReaderState> states) override {
        return timed([&] { return inner_->get_status_change(context, timeout_ms, states); });
    }
    pn::transport::PcscResult connect(pn::transport::PcscContext context, const char* reader,
                                      std::uint32_t share_mode, std::uint32_t preferred_protocols,
                                      pn::transport::PcscCard& card,
                                      std::uint32_t& active_protocol) override {
        return timed([&] {
            return inner_->connect(context, reader, share_mode, preferred_protocols, card,
                                   active_protocol);
        });
    }
    pn::transport::PcscResult reconnect(pn::transport::PcscCard card, std::uint32_t share_mode,
                                        std::uint32_t preferred_protocols,
                                        std::uint32_t initialization,
                                        std::uint32_t& active_protocol) override {
        return timed([&] {
            return inner_->reconnect(card, share_mode, preferred_protocols, initialization,
                                     active_protocol);
        });
    }
    pn::transport::PcscResult disconnect(pn::transport::PcscCard card,
                                         std::uint32_t disposition) override {
        return timed([&] { return inner_->disconnect(card, disposition); });
    }
    pn::transport::PcscResult transmit(pn::transport::PcscCard card, pn::transport::PcscPci pci,
                                       pn::bytes::ByteView send, std::span<std::uint8_t> receive,
                                       std::uint32_t& received) override {
        return timed([&] { return inner_->transmit(card, pci, send, receive, received); });
    }
    pn::transport::PcscResult get_attrib(pn::transport::PcscCard card, std::uint32_t attribute,
                                         std::span<std::uint8_t> buffer,
                                         std::uint32_t& length) override {
        return timed([&] { return inner_->get_attrib(card, attribute, buffer, length); });
    }
    void sleep(std::chrono::milliseconds duration) override {
        const auto start = Clock::now();
        inner_->sleep(duration);
        const auto took = (Clock::now() - start).count();
        waiting_ns_ += took;
        pause_ns_ += took;
    }

  private:
    template <typename F>
    pn::transport::PcscResult timed(F&& call) {
        const auto start = Clock::now();
        const auto result = call();
        waiting_ns_ += (Clock::now() - start).count();
        return result;
    }

    std::shared_ptr<pn::transport::PcscApi> inner_;
    std::atomic<std::int64_t> waiting_ns_{0};
    std::atomic<std::int64_t> pause_ns_{0};
};

// What /proc/self tells about the process (Linux; -1 where it cannot be read).
struct ProcessSample {
    long rss_kb = -1;
    long fds = -1;
    long threads = -1;
};

long status_field(const std::string& status, std::string_view name) {
    const auto at = status.find(std::string(name) + ":");
    if (at == std::string::npos) {
        return -1;
    }
    std::size_t i = at + name.size() + 1;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) {
        ++i;
    }
    long value = -1;
    std::from_chars(status.data() + i, status.data() + status.size(), value);
    return value;
}

ProcessSample sample_process() {
    ProcessSample s;
    const std::string status = station::testing::read_text("/proc/self/status");
    s.rss_kb = status_field(status, "VmRSS");
    s.threads = status_field(status, "Threads");
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    // The iterator's own descriptor is among them.
    s.fds = ec ? -1 : n - 1;
    return s;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// GET of the key service's control endpoint (/counts, /log).
json keyservice_get(const std::string& path) {
    const std::string url =
        "http://127.0.0.1:" +
        station::testing::read_text(station::testing::keyservice_file("control-port")) + path;
    std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> h(::curl_easy_init(),
                                                            &::curl_easy_cleanup);
    if (!h) {
        throw std::runtime_error(path + ": no curl handle");
    }
    std::string answer;
    ::curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    ::curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 30000L);
    ::curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
    ::curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
    const CURLcode code = ::curl_easy_perform(h.get());
    long status = 0;
    ::curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) {
        throw std::runtime_error(path + ": " + std::string(::curl_easy_strerror(code)) + ", HTTP " +
                                 std::to_string(status));
    }
    auto parsed = json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        throw std::runtime_error(path + ": not a JSON object or array");
    }
    return parsed;
}

// Usage reports are PUTs to the container's path: any such request the service received, refused
// or not.
long report_requests(const json& log) {
    long n = 0;
    for (const auto& entry : log) {
        if (entry.is_object() && entry.value("method", std::string()) == "PUT" &&
            entry.value("path", std::string()).starts_with("/vopa/cryptoContainers/")) {
            ++n;
        }
    }
    return n;
}

long count_of(const json& counts, const char* kind) {
    const auto it = counts.find(kind);
    if (it == counts.end() || !it->is_object()) {
        return 0;
    }
    const auto fob = it->find(kFobName);
    return fob != it->end() && fob->is_number_integer() ? fob->get<long>() : 0;
}

long total_of(const json& counts, const char* key) {
    const auto it = counts.find(key);
    return it != counts.end() && it->is_number_integer() ? it->get<long>() : -1;
}

std::string describe(const station::UiMessage& m) {
    struct Visitor {
        std::string operator()(const station::UiMessage::FobDetected&) const {
            return "FobDetected";
        }
        std::string operator()(const station::UiMessage::FobRemoved&) const { return "FobRemoved"; }
        std::string operator()(const station::UiMessage::Error& e) const {
            return "Error(" + e.text + ")";
        }
        std::string operator()(const station::UiMessage::ReaderUpdate&) const {
            return "ReaderUpdate";
        }
        std::string operator()(const station::UiMessage::ProvisionFinished&) const {
            return "ProvisionFinished";
        }
    };
    return std::visit(Visitor{}, m.value);
}

double ms(std::chrono::nanoseconds d) {
    return static_cast<double>(d.count()) / 1e6;
}

// Time of the fobs since the last print.
struct Window {
    long fobs = 0;
    std::chrono::nanoseconds job{0};
    std::chrono::nanoseconds card{0};
    std::chrono::nanoseconds pauses{0};
    std::chrono::nanoseconds service{0};
    std::chrono::nanoseconds cycle{0};
    std::chrono::nanoseconds removal_seen{0};    // removal until FobRemoved
    std::chrono::nanoseconds insertion_seen{0};  // insertion until FobDetected
};

struct Options {
    long fobs = 1000;
    long every = 100;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        long* target = arg == "--fobs" ? &o.fobs : arg == "--every" ? &o.every : nullptr;
        if (target == nullptr || i + 1 >= argc) {
            throw std::runtime_error("usage: pn-soak-bench [--fobs N] [--every K]");
        }
        const std::string_view value = argv[++i];
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *target);
        if (ec != std::errc() || end != value.data() + value.size() || *target < 1) {
            throw std::runtime_error(
                "usage: pn-soak-bench [--fobs N] [--every K] (positive numbers)");
        }
    }
    return o;
}

class Soak {
  public:
    explicit Soak(Options options) : options_(options) {}

    ~Soak() { stop(); }

    // Returns whether every check passed.
    bool run() {
        // A card an earlier test left on the reader must be gone before the monitor starts, or
        // its job's result arrives in the middle of the first fob.
        bench_.remove(kReader);
        if (!bench_.wait_empty(kReader, 2s)) {
            return fail("the reader did not become empty");
        }
        connect_and_publish();
        start_station();
        drain_quietly(300ms);

        start_ = sample_process();
        print_sample(0, Window{});

        Window window;
        for (long n = 1; n <= options_.fobs; ++n) {
            if (!one_fob(n, window)) {
                return false;
            }
            if (n % options_.every == 0 || n == options_.fobs) {
                print_sample(n, window);
                if (warm_fob_ == 0) {
                    // The first sample after the start: the memory of a station that has run.
                    warm_fob_ = n;
                    rss_warm_ = last_.rss_kb;
                }
                window = Window{};
            }
        }
        bench_.remove(kReader);
        if (!expect_message("FobRemoved", 3s)) {
            return fail("no FobRemoved after the last fob");
        }
        return final_checks();
    }

  private:
    // What the connect action does: login, seed, container key; the context is published.
    void connect_and_publish() {
        auto session = pn::bench::connect_test_service();
        http_ = session.http;
        station::StationContext context = std::move(session.context);
        context.steps = steps_;
        // Usage reports off, as the application starts and keeps them: no fob makes the request.
        context.report_usage_enabled = std::make_shared<std::atomic<bool>>(false);
        slot_->publish(std::move(context));
    }

    // The monitor and the dispatcher, as the application starts them; every job is timed.
    void start_station() {
        auto [events_tx, events_rx] = pn::transport::make_channel<pn::transport::ReaderEvent>();
        auto [ui_tx, ui_rx] = pn::transport::make_channel<station::UiMessage>();
        ui_rx_.emplace(std::move(ui_rx));
        auto job_ns = job_ns_;
        station::Dispatcher dispatcher{std::move(events_rx),
                                       std::move(ui_tx),
                                       counter_,
                                       slot_,
                                       jobs_,
                                       pcsc_,
                                       [job_ns](station::FobJob job) {
                                           const auto start = Clock::now();
                                           station::run_fob_job(std::move(job));
                                           *job_ns += (Clock::now() - start).count();
                                       }};
        auto started = station::start_dispatcher(std::move(dispatcher));
        if (!started) {
            throw std::runtime_error("dispatcher: " + started.error());
        }
        dispatch_thread_ = std::move(*started);
        monitor_ = pn::transport::start_monitor(std::move(events_tx));
        if (!monitor_.running()) {
            throw std::runtime_error("the reader monitor did not start");
        }
    }

    void stop() {
        monitor_ = pn::transport::MonitorHandle();  // stops and joins; the dispatcher then ends
        if (dispatch_thread_.joinable()) {
            dispatch_thread_.join();
        }
        station::shutdown_jobs(*counter_, *jobs_);
    }

    // One fob: re-placed on the reader, detected, provisioned and validated.
    bool one_fob(long n, Window& window) {
        const auto cycle_start = Clock::now();
        const auto card_before = pcsc_->waiting();
        const auto pauses_before = pcsc_->pauses();
        const auto service_before = http_->record().waiting;
        const long job_before = job_ns_->load();

        if (n > 1) {
            bench_.remove(kReader);
            if (!expect_message("FobRemoved", 3s)) {
                return fail(fmt_fob(n, "no FobRemoved after the removal"));
            }
        }
        const auto inserted = Clock::now();
        bench_.insert(kReader, json{{"fob", kFobName}});
        if (!expect_message("FobDetected", 5s)) {
            return fail(fmt_fob(n, "no FobDetected after the insertion"));
        }
        const auto detected = Clock::now();
        auto finished = next_message(60s);
        if (!finished) {
            return fail(fmt_fob(n, "no result within 60 s"));
        }
        auto* result = std::get_if<station::UiMessage::ProvisionFinished>(&finished->value);
        if (result == nullptr) {
            return fail(fmt_fob(n, "expected ProvisionFinished, got " + describe(*finished)));
        }
        if (!result->result || !result->result->has_value()) {
            return fail(
                fmt_fob(n, "attempt failed: " + (result->result ? result->result->error().message
                                                                : std::string("no result"))));
        }
        const station::ProvisionReport& report = **result->result;
        if (!report.success) {
            return fail(fmt_fob(n, "provisioning failed at " + report.stage + ": " +
                                       report.error.value_or("no error text")));
        }
        if (report.desn.empty() || report.spid.empty()) {
            return fail(fmt_fob(n, "provisioned without validation"));
        }
        if (!report.container_uuid || !containers_.insert(*report.container_uuid).second) {
            return fail(fmt_fob(n, "container missing or used twice"));
        }
        // The job's thread ends right after its message; wait for it so its time is complete.
        const auto deadline = Clock::now() + 5s;
        while (jobs_->running() > 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (jobs_->running() > 0) {
            return fail(fmt_fob(n, "the job did not end after its result"));
        }
        const json state = bench_.state(kReader);
        if (state.value("lifecycle", std::string()) != "FACTORY") {
            return fail(fmt_fob(n, "the fob is not in FACTORY"));
        }
        ++provisioned_;

        window.fobs += 1;
        window.job += std::chrono::nanoseconds(job_ns_->load() - job_before);
        window.card += pcsc_->waiting() - card_before;
        window.pauses += pcsc_->pauses() - pauses_before;
        window.service += http_->record().waiting - service_before;
        window.cycle += Clock::now() - cycle_start;
        window.removal_seen += inserted - cycle_start;
        window.insertion_seen += detected - inserted;
        return true;
    }

    std::optional<station::UiMessage> next_message(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto m = ui_rx_->recv_for(100ms)) {
                return m;
            }
        }
        return std::nullopt;
    }

    bool expect_message(std::string_view what, std::chrono::milliseconds limit) {
        auto m = next_message(limit);
        if (!m) {
            return false;
        }
        if (describe(*m) != what) {
            unexpected_ = describe(*m);
            return false;
        }
        return true;
    }

    void drain_quietly(std::chrono::milliseconds limit) {
        while (ui_rx_->recv_for(limit)) {
        }
    }

    void print_sample(long n, const Window& w) {
        // The last job's thread may still be on its way out: give it a moment.
        const auto deadline = Clock::now() + 500ms;
        last_ = sample_process();
        while (n > 0 && last_.threads > start_.threads && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            last_ = sample_process();
        }
        std::printf("soak %ld/%ld: rss %ld kB, fds %ld, threads %ld", n, options_.fobs,
                    last_.rss_kb, last_.fds, last_.threads);
        if (w.fobs > 0) {
            const auto per = [&](std::chrono::nanoseconds d) {
                return ms(d) / static_cast<double>(w.fobs);
            };
            const auto waiting = w.card + w.service;
            const auto own = w.job - waiting;
            std::printf(
                "; per fob: station %.3f ms, card %.3f ms (pauses %.1f ms), service %.3f ms "
                "(station %.2f %% of waiting); cycle %.1f ms (removal seen %.1f ms, insertion seen "
                "%.1f ms)",
                per(own), per(w.card), per(w.pauses), per(w.service),
                waiting.count() > 0 ? 100.0 * ms(own) / ms(waiting) : 0.0, per(w.cycle),
                per(w.removal_seen), per(w.insertion_seen));
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    // Descriptors and threads settle within a moment after the last job.
    bool settled() {
        const auto deadline = Clock::now() + 3s;
        for (;;) {
            last_ = sample_process();
            if ((last_.fds == start_.fds && last_.threads == start_.threads) ||
                Clock::now() >= deadline) {
                return last_.fds == start_.fds && last_.threads == start_.threads;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    bool final_checks() {
        bool ok = true;
        // The end sample comes first: the key service's queries below are the soak's, not the
        // station's, and their buffers would count as the station's memory.
        const bool flat = settled();
        const json counts = keyservice_get("/counts");
        const long issued = count_of(counts, "issued");
        const long reported = count_of(counts, "reported");
        const long issued_total = total_of(counts, "issued_total");
        const long reported_total = total_of(counts, "reported_total");
        const long report_puts = report_requests(keyservice_get("/log"));
        // "total": over every fob of the service, against the soak's own fob.
        std::printf(
            "soak: %ld fobs provisioned and validated; key service issued %ld to %s (total %ld), "
            "usage reports accepted %ld (total %ld), report requests received %ld\n",
            provisioned_, issued, std::string(kFobName).c_str(), issued_total, reported,
            reported_total, report_puts);
        if (issued != provisioned_ || issued_total != provisioned_ || reported != 0 ||
            reported_total != 0 || report_puts != 0 || provisioned_ != options_.fobs) {
            std::fprintf(
                stderr,
                "soak: FAILED: the key service's counts do not match the fobs provisioned\n");
            ok = false;
        }
        std::printf("soak: fds %ld -> %ld, threads %ld -> %ld\n", start_.fds, last_.fds,
                    start_.threads, last_.threads);
        std::printf(
            "soak: rss %ld kB at start, %ld kB after fob %ld, %ld kB at the end; end vs start "
            "%+ld kB, end vs after fob %ld %+ld kB\n",
            start_.rss_kb, rss_warm_, warm_fob_, last_.rss_kb, last_.rss_kb - start_.rss_kb,
            warm_fob_, last_.rss_kb - rss_warm_);
        if (!flat) {
            std::fprintf(stderr,
                         "soak: FAILED: descriptors or threads not back at their start values\n");
            ok = false;
        }
        return ok;
    }

    std::string fmt_fob(long n, const std::string& what) {
        std::string out = "fob " + std::to_string(n) + ": " + what;
        if (!unexpected_.empty()) {
            out += " (got " + unexpected_ + ")";
        }
        return out;
    }

    static bool fail(const std::string& what) {
        std::fprintf(stderr, "soak: FAILED: %s\n", what.c_str());
        return false;
    }

    Options options_;
    pn::testing::FobBench bench_ = pn::testing::FobBench::connect();
    std::shared_ptr<WaitTimedPcsc> pcsc_ =
        std::make_shared<WaitTimedPcsc>(pn::transport::system_pcsc_api());
    station::testing::RecordingHttp* http_ = nullptr;
    station::SharedSteps steps_ = station::make_step_list();
    station::SharedContextSlot slot_ = std::make_shared<station::StationContextSlot>();
    station::SharedRunCounter counter_ = std::make_shared<station::RunCounter>();
    station::SharedJobRegistry jobs_ = std::make_shared<station::JobRegistry>();
    std::shared_ptr<std::atomic<long>> job_ns_ = std::make_shared<std::atomic<long>>(0);
    std::optional<station::UiReceiver> ui_rx_;
    std::thread dispatch_thread_;
    pn::transport::MonitorHandle monitor_;
    std::set<std::string> containers_;
    std::string unexpected_;
    ProcessSample start_;
    ProcessSample last_;
    long warm_fob_ = 0;  // the fob after which rss_warm_ was sampled
    long rss_warm_ = -1;
    long provisioned_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse_options(argc, argv);
        // The application's logging stack: standard error and the window's bounded buffer.
        const auto log_buffer = std::make_shared<station::LogBuffer>();
        const station::UiLogLayer layer(log_buffer);
        pn::log::install(layer.hook());
        bool ok = false;
        {
            Soak soak(options);
            ok = soak.run();
        }
        pn::testing::FobBench::connect().remove(kReader);
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: FAILED: %s\n", e.what());
        return 1;
    }
}
