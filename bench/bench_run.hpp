// What the card-bench benchmarks share: a fresh fob on the reader before each run, and the main
// program that sets up one bench state, runs the registered benchmarks and prints their figures.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "pn/testing/fob_bench.hpp"

namespace pn::bench {

// A fresh `fob` on the reader, as pcscd reports it. The old fob is taken away first, or pcscd
// may still report it while the new one arrives.
inline void put_fresh_fob(testing::FobBench& fobs, int reader, const std::string& fob) {
    using namespace std::chrono_literals;
    fobs.remove(reader);
    fobs.wait_empty(reader, 1500ms);
    fobs.insert(reader, nlohmann::json{{"fob", fob}});
    if (!fobs.wait_present(reader, 1500ms)) {
        throw std::runtime_error("fob not seen by pcscd");
    }
}

// Sets up one `Bench` (reached by the benchmarks through `current`), runs the registered
// benchmarks, lets `report` print the figures and takes the fob off `reader`. A failed setup ends
// the program with 1 and "<name>: <reason>".
template <class Bench, class Report>
int run_benchmarks(int argc, char** argv, const char* name, Bench*& current, int reader,
                   Report report) {
    benchmark::Initialize(&argc, argv);
    try {
        Bench bench;
        current = &bench;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        report(bench);
        bench.fobs.remove(reader);
        current = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
    return 0;
}

}  // namespace pn::bench
