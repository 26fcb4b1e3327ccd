// A PC/SC decorator for the benchmarks: passes every call to the system's service and adds up
// the time spent inside them, where the process waits for pcscd and the card (transmit,
// connect, reconnect, and the context and disconnect calls, each a round trip to the service).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "pn/transport/forwarding_pcsc_api.hpp"

namespace pn::bench {

// Each override below runs the forwarded call inside timed, so every call adds its steady-clock
// duration to one shared total. Only transmit also bumps the exchange count. Both counters are
// atomic, so they can be read from another thread while calls run.
class TimedPcsc final : public transport::ForwardingPcscApi {
  public:
    // The inner API is held through the forwarding base, which shares its ownership.
    explicit TimedPcsc(std::shared_ptr<transport::PcscApi> inner)
        : ForwardingPcscApi(std::move(inner)) {}

    // This is the sum over every timed call since construction or the last reset.
    std::chrono::nanoseconds waiting() const {
        return std::chrono::nanoseconds(waiting_ns_.load());
    }
    std::uint64_t exchanges() const { return exchanges_.load(); }
    // The two counters are zeroed by two separate stores, not as one step.
    void reset() {
        waiting_ns_ = 0;
        exchanges_ = 0;
    }

    transport::PcscResult establish_context(std::uint32_t scope,
                                            transport::PcscContext& context) override {
        return timed([&] { return ForwardingPcscApi::establish_context(scope, context); });
    }
    transport::PcscResult release_context(transport::PcscContext context) override {
        return timed([&] { return ForwardingPcscApi::release_context(context); });
    }
    transport::PcscResult connect(transport::PcscContext context, const char* reader,
                                  std::uint32_t share_mode, std::uint32_t preferred_protocols,
                                  transport::PcscCard& card,
                                  std::uint32_t& active_protocol) override {
        return timed([&] {
            return ForwardingPcscApi::connect(context, reader, share_mode, preferred_protocols,
                                              card, active_protocol);
        });
    }
    transport::PcscResult reconnect(transport::PcscCard card, std::uint32_t share_mode,
                                    std::uint32_t preferred_protocols, std::uint32_t initialization,
                                    std::uint32_t& active_protocol) override {
        return timed([&] {
            return ForwardingPcscApi::reconnect(card, share_mode, preferred_protocols,
                                                initialization, active_protocol);
        });
    }
    transport::PcscResult disconnect(transport::PcscCard card, std::uint32_t disposition) override {
        return timed([&] { return ForwardingPcscApi::disconnect(card, disposition); });
    }
    transport::PcscResult transmit(transport::PcscCard card, transport::PcscPci pci,
                                   bytes::ByteView send, std::span<std::uint8_t> receive,
                                   std::uint32_t& received) override {
        // The count goes up before the call, so a transmit that fails still counts as an exchange.
        ++exchanges_;
        return timed(
            [&] { return ForwardingPcscApi::transmit(card, pci, send, receive, received); });
    }
    transport::PcscResult get_attrib(transport::PcscCard card, std::uint32_t attribute,
                                     std::span<std::uint8_t> buffer,
                                     std::uint32_t& length) override {
        return timed(
            [&] { return ForwardingPcscApi::get_attrib(card, attribute, buffer, length); });
    }

  private:
    template <typename F>
    transport::PcscResult timed(F&& call) {
        const auto start = std::chrono::steady_clock::now();
        // The result is passed back unchanged, so a failed call is timed just as a successful one.
        const auto result = call();
        // The cast truncates to whole nanoseconds before the time is added.
        waiting_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        return result;
    }

    std::atomic<std::int64_t> waiting_ns_{0};
    std::atomic<std::uint64_t> exchanges_{0};
};

// "wall {:.3f} ms, waiting {:.3f} ms, station {:.3f} ms ({:.2f} % of waiting), ratio {:.4f}"
inline void print_split(const char* what, double wall_ns, double waiting_ns) {
    // The station's own time is wall minus waiting. For example, wall 12e6 ns and waiting 10e6 ns
    // print station 2.000 ms, 20.00 % of waiting, and ratio 1.2000. A zero waiting time prints 0
    // for both the percentage and the ratio instead of dividing by zero. The own time goes
    // negative if waiting exceeds wall.
    const double own = wall_ns - waiting_ns;
    std::printf(
        "%s: wall %.3f ms, waiting %.3f ms, station %.3f ms (%.2f %% of waiting), wall/waiting "
        "%.4f\n",
        what, wall_ns / 1e6, waiting_ns / 1e6, own / 1e6,
        waiting_ns > 0 ? 100.0 * own / waiting_ns : 0.0,
        waiting_ns > 0 ? wall_ns / waiting_ns : 0.0);
}

}  // namespace pn::bench
