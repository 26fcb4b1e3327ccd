// One whole provisioning attempt on the card bench against the live test key service: the
// simulated fob-p, a context from a real connection, the station's own code in between. The
// PC/SC calls that wait for the card and the HTTPS exchanges are timed in the same run; prints
// wall time, waiting time, the station's own time and the ratio wall/waiting.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "bench_run.hpp"
#include "pn/station/provision_attempt.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_config.hpp"
#include "pn/testing/fob_bench.hpp"
#include "support/keyservice_control.hpp"
#include "support/recording_http.hpp"
#include "test_service.hpp"
#include "timed_pcsc.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace station = pn::station;

// Reader index 0 is used to place the fob, to name the reader passed to the attempt and, through
// run_benchmarks, to take the fob off at the end.
constexpr int kReader = 0;

// The one bench state that run_benchmarks builds. The benchmark fills its per-run averages, and
// the report in main reads them.
struct Bench {
    pn::testing::FobBench fobs = pn::testing::FobBench::connect();
    // The attempt reaches PC/SC through this wrapper via options.api, so waiting() covers exactly
    // the attempt's card calls after each reset.
    std::shared_ptr<pn::bench::TimedPcsc> pcsc =
        std::make_shared<pn::bench::TimedPcsc>(pn::transport::system_pcsc_api());
    // Set from the test-service session in the constructor and null until then. Reset before each
    // attempt, and its record's waiting time is read after it.
    station::testing::RecordingHttp* http = nullptr;
    station::StationContext context;
    // Per-iteration averages in nanoseconds, written once the loop ends. waiting_ns is pcsc_ns
    // plus http_ns.
    double wall_ns = 0;
    double waiting_ns = 0;
    double pcsc_ns = 0;
    double http_ns = 0;

    Bench() {
        auto session = pn::bench::connect_test_service();
        http = session.http;
        context = std::move(session.context);
        // A fresh step list and a usage-report switch held at false are given to the context for
        // every attempt of this run.
        context.steps = station::make_step_list();
        context.report_usage_enabled = std::make_shared<std::atomic<bool>>(false);
    }

    // A fresh fob-p on the reader, as pcscd reports it.
    void fresh_fob() { pn::bench::put_fresh_fob(fobs, kReader, "fob-p"); }
};

// Points at the Bench on run_benchmarks' stack only while the benchmarks run.
// BM_ProvisioningAttempt dereferences it unchecked.
Bench* g_bench = nullptr;

void BM_ProvisioningAttempt(benchmark::State& state) {
    double wall = 0;
    double pcsc = 0;
    double http = 0;
    station::AttemptOptions options;
    options.api = g_bench->pcsc;
    for (auto _ : state) {
        // Swapping the fob can wait up to 1.5 s twice. It runs with timing paused, together with
        // the resets, so none of it reaches the figures.
        state.PauseTiming();
        g_bench->fresh_fob();
        // The shared step list is emptied so each attempt starts from none.
        station::clear_steps(*g_bench->context.steps);
        g_bench->pcsc->reset();
        g_bench->http->reset();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const auto result = station::provision_attempt(pn::testing::reader_name(kReader),
                                                       g_bench->context, options);
        // Wall time is taken on the same steady clock as the waiting figures, so their ratio
        // compares like with like.
        wall += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                    .count();
        pcsc += static_cast<double>(g_bench->pcsc->waiting().count());
        http += static_cast<double>(g_bench->http->record().waiting.count());
        // A failed call or an unsuccessful report skips the benchmark with its error text and
        // stops the loop.
        if (!result || !result->success) {
            state.SkipWithError(result ? result->error.value_or("run failed").c_str()
                                       : result.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    // Worked example: five runs of 2000 ms wall in total give 400 ms. With 250 ms of PC/SC and 750
    // ms of HTTPS in total, waiting is 200 ms and wall_per_waiting is 2.0.
    if (state.iterations() > 0) {
        const auto n = static_cast<double>(state.iterations());
        g_bench->wall_ns = wall / n;
        g_bench->pcsc_ns = pcsc / n;
        g_bench->http_ns = http / n;
        g_bench->waiting_ns = (pcsc + http) / n;
        state.counters["pcsc_ms"] = g_bench->pcsc_ns / 1e6;
        state.counters["https_ms"] = g_bench->http_ns / 1e6;
        // Set to 0 when nothing was waited for, so there is no division by zero.
        state.counters["wall_per_waiting"] =
            g_bench->waiting_ns > 0 ? g_bench->wall_ns / g_bench->waiting_ns : 0;
    }
}
// A fixed five iterations: each one is a fob swap and a full attempt against the live service.
BENCHMARK(BM_ProvisioningAttempt)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return pn::bench::run_benchmarks(
        argc, argv, "attempt benchmark", g_bench, kReader, [](const Bench& bench) {
            // Prints only when waiting was measured. No iteration leaves waiting_ns at 0, and
            // nothing is printed.
            if (bench.waiting_ns > 0) {
                std::printf("waiting: PC/SC %.3f ms, HTTPS %.3f ms\n", bench.pcsc_ns / 1e6,
                            bench.http_ns / 1e6);
                pn::bench::print_split("provisioning attempt", bench.wall_ns, bench.waiting_ns);
            }
        });
}
