// One whole engine run against the simulated fob through pcscd. The PC/SC calls that wait for
// the card are timed in the same run; prints wall time, waiting time, the engine's own time and
// the ratio wall/waiting.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_keys.hpp"
#include "bench_run.hpp"
#include "pn/provision/lib.hpp"
#include "pn/scp03/wire.hpp"
#include "pn/testing/fob_bench.hpp"
#include "timed_pcsc.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pn::bytes::Bytes;
using pn::provision::bench::key_of;
using pn::provision::bench::unhex;
using pn::transport::PcscTransport;

// Reader index 1 is used for the fob, the PC/SC connection and the final removal in
// run_benchmarks.
constexpr int kReader = 1;

// An input source that ignores the bytes it is given and returns the same input on every fetch.
class OneInput final : public pn::provision::InputSource {
  public:
    std::expected<pn::provision::ProvisioningInput, pn::provision::SourceError> fetch(
        Bytes) override {
        pn::provision::ProvisioningInput in;
        in.transaction_id = "vopa-bench";
        // Six DGI items of the listed data lengths, 1624 bytes in all, in this order.
        const std::vector<std::pair<const char*, std::size_t>> items = {
            {"a003", 48}, {"a001", 10}, {"a002", 600}, {"a004", 500}, {"a005", 450}, {"a006", 16}};
        for (const auto& [dgi, length] : items) {
            pn::provision::PersonalizationItem item;
            item.dgi = unhex(dgi);
            item.data = pn::bytes::SecureBytes(length);
            in.items.push_back(std::move(item));
        }
        // Two post commands follow the items.
        in.post_commands = {{unhex("0a0101"), 0x00, 0xDB, 0x00, 0x00},
                            {unhex("0b0101"), 0x00, 0xDB, 0x00, 0x00}};
        return in;
    }
};

struct Bench {
    pn::testing::FobBench fobs = pn::testing::FobBench::connect();
    // The test description of fob-a. Its key_version, uid and the keys read by key_of drive the
    // handshake and the run.
    json fob = pn::testing::test_fob("fob-a");
    std::shared_ptr<pn::bench::TimedPcsc> pcsc =
        std::make_shared<pn::bench::TimedPcsc>(pn::transport::system_pcsc_api());
    double engine_ns = 0;
    double waiting_ns = 0;

    // A fresh fob on the reader, selected and authenticated as the station leaves it.
    std::pair<PcscTransport, pn::scp03::Scp03Channel> fresh_session() {
        pn::bench::put_fresh_fob(fobs, kReader, "fob-a");
        auto transport = PcscTransport::connect(pn::testing::reader_name(kReader), pcsc);
        if (!transport) {
            throw std::runtime_error(transport.error().display());
        }
        pn::scp03::ApduTrace trace;
        (void)pn::scp03::transmit_traced(
            *transport, pn::transport::CommandApdu::select(unhex("f000000421")), trace);
        // Only the first byte of the unhexed key_version is the key version number. at(0) throws
        // on an empty value.
        const auto kvn = unhex(fob["key_version"].get<std::string>()).at(0);
        auto opened = pn::scp03::open_channel(*transport, trace, kvn, key_of(fob, "enc").view(),
                                              key_of(fob, "mac").view(), 1);
        if (!opened) {
            throw std::runtime_error(opened.error().display());
        }
        // Clearing the bench log after the handshake leaves only the engine run's commands in it.
        fobs.clear_log(kReader);
        return {std::move(*transport), std::move(opened->channel)};
    }

    pn::provision::AuditRecord run(PcscTransport transport, pn::scp03::Scp03Channel channel) {
        // The channel is handed over as already established, so the engine starts after selection
        // and authentication.
        return pn::provision::run_with_channel(pn::provision::RunContext{
            std::make_unique<OneInput>(), unhex(fob["uid"].get<std::string>()),
            std::move(transport), 245, 1, false, true,
            pn::provision::ChannelSetup::established(std::move(channel))});
    }
};

Bench* g_bench = nullptr;

void BM_EngineRun(benchmark::State& state) {
    double wall = 0;
    double waiting = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The handshake runs with timing paused, and the reset that follows discards its PC/SC
        // waiting, so only the engine's own calls are counted.
        auto [transport, channel] = g_bench->fresh_session();
        g_bench->pcsc->reset();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // Wall time covers only run(): the transport and channel are moved in, and the audit
        // record comes back.
        const auto record = g_bench->run(std::move(transport), std::move(channel));
        wall += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                    .count();
        waiting += static_cast<double>(g_bench->pcsc->waiting().count());
        // Any result other than Success skips the benchmark with the record's error text, or "run
        // failed" if there is none, and stops the loop.
        if (record.overall_result != pn::provision::OverallResult::Success) {
            state.SkipWithError(record.error.value_or("run failed").c_str());
            break;
        }
        benchmark::DoNotOptimize(record);
    }
    // Worked example: five runs of 1500 ms wall and 1000 ms waiting in total give 300 ms and 200
    // ms per run, and a ratio of 1.5.
    if (state.iterations() > 0) {
        g_bench->engine_ns = wall / static_cast<double>(state.iterations());
        g_bench->waiting_ns = waiting / static_cast<double>(state.iterations());
        state.counters["waiting_ms"] = g_bench->waiting_ns / 1e6;
        state.counters["wall_per_waiting"] =
            g_bench->waiting_ns > 0 ? g_bench->engine_ns / g_bench->waiting_ns : 0;
    }
}
BENCHMARK(BM_EngineRun)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// The report prints only when waiting was measured, that is, after at least one completed
// iteration with card calls.
int main(int argc, char** argv) {
    return pn::bench::run_benchmarks(
        argc, argv, "engine benchmark", g_bench, kReader, [](const Bench& bench) {
            if (bench.waiting_ns > 0) {
                pn::bench::print_split("engine run", bench.engine_ns, bench.waiting_ns);
            }
        });
}
