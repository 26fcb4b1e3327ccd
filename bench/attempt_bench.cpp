// One whole provisioning attempt on the card bench against the live test key service: the
// simulated fob-p, a context from a real connection, the station's own code in between. The
// PC/SC calls that wait for the card and the HTTPS exchanges are timed in the same run; prints
// wall time, waiting time, the station's own time and the ratio wall/waiting.
#include "pn/station/provision_attempt.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_config.hpp"
#include "pn/testing/fob_bench.hpp"
#include "support/keyservice_control.hpp"
#include "support/recording_http.hpp"
#include "timed_pcsc.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace station = pn::station;

constexpr int kReader = 0;

struct Bench {
    pn::testing::FobBench fobs = pn::testing::FobBench::connect();
    std::shared_ptr<pn::bench::TimedPcsc> pcsc =
        std::make_shared<pn::bench::TimedPcsc>(pn::transport::system_pcsc_api());
    station::testing::RecordingHttp* http = nullptr;
    station::StationContext context;
    double wall_ns = 0;
    double waiting_ns = 0;
    double pcsc_ns = 0;
    double http_ns = 0;

    Bench() {
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        station::testing::KeyServiceControl().reset();
        auto config = station::parse_vopa_config(
            station::testing::read_text(station::testing::keyservice_file("vopa-config.toml")));
        if (!config) {
            throw std::runtime_error("configuration: " + config.error());
        }
        station::VopaConnectParams p;
        p.token_url = station::token_url_of(*config);
        p.client_id = config->iam_client_id;
        p.base_url = station::base_url_of(*config);
        p.ca_certificate_path = config->ca_certificate_path;
        p.client_certificate_path = config->client_certificate_path;
        p.client_key_path = config->client_key_path;
        const auto passphrase = station::testing::read_text(station::testing::keyservice_file("passphrase.txt"));
        p.passphrase = pn::bytes::SecureBytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()));
        p.timeout = station::effective_http_timeout(config->http_timeout_ms);
        auto connection = station::connect_vopa(std::move(p));
        if (!connection) {
            throw std::runtime_error("connect: " + connection.error());
        }
        http = station::testing::install_recording_http(*connection->client);
        const auto seed = station::request_seed(*connection->client);
        if (!seed) {
            throw std::runtime_error("seed: " + seed.error());
        }
        auto key = station::derive_seed_keys(seed->seed, config->vopa.seed_derivation_constant);
        if (!key) {
            throw std::runtime_error("container key: " + key.error());
        }
        context.seed_uuid = seed->seed_uuid;
        context.station_id = config->vopa.station_id;
        context.container_type_id = config->vopa.container_type_id;
        context.key_bundle_type = config->vopa.key_bundle_type;
        context.signing_pubkey_path = station::testing::keyservice_file("signing-pubkey.pem");
        context.connection = *connection;
        context.steps = station::make_step_list();
        context.report_usage_enabled = std::make_shared<std::atomic<bool>>(false);
        context.container_key = *key;
    }

    // A fresh fob-p on the reader, as pcscd reports it.
    void fresh_fob() {
        fobs.remove(kReader);
        fobs.wait_empty(kReader, 1500ms);
        fobs.insert(kReader, json{{"fob", "fob-p"}});
        if (!fobs.wait_present(kReader, 1500ms)) {
            throw std::runtime_error("fob not seen by pcscd");
        }
    }
};

Bench* g_bench = nullptr;

void BM_ProvisioningAttempt(benchmark::State& state) {
    double wall = 0;
    double pcsc = 0;
    double http = 0;
    station::AttemptOptions options;
    options.api = g_bench->pcsc;
    for (auto _ : state) {
        state.PauseTiming();
        g_bench->fresh_fob();
        station::clear_steps(*g_bench->context.steps);
        g_bench->pcsc->reset();
        g_bench->http->reset();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const auto result = station::provision_attempt(pn::testing::reader_name(kReader), g_bench->context, options);
        wall += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        pcsc += static_cast<double>(g_bench->pcsc->waiting().count());
        http += static_cast<double>(g_bench->http->record().waiting.count());
        if (!result || !result->success) {
            state.SkipWithError(result ? result->error.value_or("run failed").c_str() : result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    if (state.iterations() > 0) {
        const auto n = static_cast<double>(state.iterations());
        g_bench->wall_ns = wall / n;
        g_bench->pcsc_ns = pcsc / n;
        g_bench->http_ns = http / n;
        g_bench->waiting_ns = (pcsc + http) / n;
        state.counters["pcsc_ms"] = g_bench->pcsc_ns / 1e6;
        state.counters["https_ms"] = g_bench->http_ns / 1e6;
        state.counters["wall_per_waiting"] = g_bench->waiting_ns > 0 ? g_bench->wall_ns / g_bench->waiting_ns : 0;
    }
}
BENCHMARK(BM_ProvisioningAttempt)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    try {
        Bench bench;
        g_bench = &bench;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        if (bench.waiting_ns > 0) {
            std::printf("waiting: PC/SC %.3f ms, HTTPS %.3f ms\n", bench.pcsc_ns / 1e6, bench.http_ns / 1e6);
            pn::bench::print_split("provisioning attempt", bench.wall_ns, bench.waiting_ns);
        }
        bench.fobs.remove(kReader);
        g_bench = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "attempt benchmark: %s\n", e.what());
        return 1;
    }
    return 0;
}
