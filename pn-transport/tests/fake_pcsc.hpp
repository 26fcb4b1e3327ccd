// A scripted stand-in for the PC/SC service: a world of readers and cards for the monitor,
// queues of scripted answers for the transport, and a timeline of every call and pause.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pn/transport/message_channel.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"
#include "thread_name.hpp"

namespace pn::transport::testing {

// Returned for a context the fake does not hold and for a state entry naming a reader it does not
// have.
inline constexpr PcscResult kInvalidHandle = 0x80100003;
inline constexpr PcscResult kUnknownReader = 0x80100009;

// Each call is first noted in timeline, then answered from its scripted queue while that has
// entries, and otherwise from defaults and the readers in readers.
class FakePcsc final : public PcscApi {
  public:
    // event_count is bumped by insert and remove and goes into the upper 16 bits of the state
    // get_status_change reports.
    struct Reader {
        Reader(std::string name_) : name(std::move(name_)) {}  // NOLINT: {name} lists read well
        std::string name;
        bool present = false;
        std::uint32_t event_count = 0;
        bytes::Bytes atr;
        bool in_use = false;
    };
    // The response is copied out only when result is success.
    struct TransmitReply {
        PcscResult result = pcsc::kSuccess;
        bytes::Bytes response;
    };
    // length is reported as given, however much of data fits the caller's buffer.
    struct AttribReply {
        PcscResult result = pcsc::kSuccess;
        std::uint32_t length = 0;
        bytes::Bytes data;
    };

    // --- what happened, in order: calls, pauses and (when `events` is set) the events sent
    std::vector<std::string> timeline;
    // Every requested pause, in order; its size drives at_sleep, stop_at_sleep and sleep_limit.
    std::vector<std::chrono::milliseconds> sleeps;
    // When set, events the monitor sent are pulled in before each noted call, so the timeline
    // shows them where they happened.
    Receiver<ReaderEvent>* events = nullptr;
    std::string thread_name;  // of the thread that made the first context

    // --- transport script (default: success, T1, 90 00)
    std::deque<PcscResult> establish_results;
    // Each result queue is consumed front first, one entry per call; once empty, the call
    // succeeds.
    std::deque<PcscResult> connect_results;
    std::uint32_t connect_protocol = pcsc::kProtocolT1;
    std::deque<PcscResult> reconnect_results;
    std::uint32_t reconnect_protocol = pcsc::kProtocolT1;
    std::deque<TransmitReply> transmit_replies;
    // Recorded for each transmit: the protocol header passed, the bytes sent and the receive
    // capacity.
    std::vector<PcscPci> transmit_pcis;
    std::vector<bytes::Bytes> transmitted;
    // The smaller of the buffer's size and the length passed in, so a caller announcing less than
    // it allocated is recorded by what it announced.
    std::vector<std::size_t> receive_sizes;
    std::deque<AttribReply> attrib_replies;
    int attrib_calls = 0;
    std::string connected_reader;
    std::uint32_t connect_share = 0;
    std::uint32_t connect_preferred = 0;
    // 99 stays until reconnect records the initialization value the caller passed.
    std::uint32_t reconnect_init = 99;

    // --- monitor world
    std::vector<Reader> readers;
    bool service_up = true;
    std::deque<PcscResult> list_results;             // scripted results of the next listing calls
    std::map<int, std::function<void()>> at_sleep;   // 1-based sleep number
    std::map<int, std::function<void()>> at_status;  // 1-based status query number
    StopFlag stop;
    int stop_at_sleep = 0;  // sets `stop` during that sleep
    int sleep_limit = 60;   // safety net: sets `stop` past this many sleeps
    // Makes each sleep wait 5 ms of real time, whatever duration was asked.
    bool real_sleep = false;

    // Precondition: a reader with this name is in readers.
    Reader& reader(const std::string& name) {
        return *std::find_if(readers.begin(), readers.end(),
                             [&](const Reader& r) { return r.name == name; });
    }
    // Bumping event_count makes the next status query report a change even if the reader already
    // held a card, as in a swap.
    void insert(const std::string& name, bytes::Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01}) {
        auto& r = reader(name);
        r.present = true;
        r.atr = std::move(atr);
        ++r.event_count;
    }
    void remove(const std::string& name) {
        auto& r = reader(name);
        r.present = false;
        r.atr.clear();
        ++r.event_count;
    }
    // The reader disappears without any count change; a later status query naming it gets
    // kUnknownReader.
    void unplug(const std::string& name) {
        readers.erase(std::remove_if(readers.begin(), readers.end(),
                                     [&](const Reader& r) { return r.name == name; }),
                      readers.end());
    }
    // Contexts made before the stop are forgotten, so after start_service they fail with
    // kInvalidHandle and a new one is needed.
    void stop_service() {
        service_up = false;
        live_contexts_.clear();
    }
    void start_service() { service_up = true; }

    // The timeline without the listing calls: events, pauses and the other calls.
    std::vector<std::string> events_and_sleeps() const {
        // Only lines starting with "event " or "sleep " are kept.
        std::vector<std::string> out;
        for (const auto& line : timeline) {
            if (line.starts_with("event ") || line.starts_with("sleep ")) {
                out.push_back(line);
            }
        }
        return out;
    }
    std::vector<std::string> events_only() const {
        std::vector<std::string> out;
        for (const auto& line : timeline) {
            if (line.starts_with("event ")) {
                // substr(6) strips the "event " prefix, leaving the event's display text.
                out.push_back(line.substr(6));
            }
        }
        return out;
    }

    PcscResult establish_context(std::uint32_t scope, PcscContext& context) override {
        note(fmt::format("establish {}", scope));
        // Only the first thread to make a context is recorded; later calls leave the name.
        if (thread_name.empty()) {
            thread_name = pn::transport::testing::current_thread_name();
        }
        // A scripted failure is returned as is; a success still becomes kNoService while the
        // service is down.
        PcscResult r = pop(establish_results, pcsc::kSuccess);
        if (r == pcsc::kSuccess && !service_up) {
            r = pcsc::kNoService;
        }
        if (r != pcsc::kSuccess) {
            return r;
        }
        // Contexts count up from 1 and are never reused, so a stale one is never mistaken for a
        // live one.
        context = next_context_++;
        live_contexts_.insert(context);
        return r;
    }

    PcscResult release_context(PcscContext context) override {
        note(fmt::format("release {}", context));
        released.push_back(context);
        // Releasing twice, or releasing a context lost to stop_service, gives kInvalidHandle.
        return live_contexts_.erase(context) == 1 ? pcsc::kSuccess : kInvalidHandle;
    }
    std::vector<PcscContext> released;

    PcscResult list_readers(PcscContext context, std::span<char> buffer,
                            std::uint32_t& length) override {
        // An empty buffer marks the size query, noted without a context.
        note(buffer.empty() ? std::string("list size")
                            : fmt::format("list {} ctx {}", buffer.size(), context));
        // A scripted failure is returned before any check of the service or the context.
        if (const PcscResult scripted = pop(list_results, pcsc::kSuccess);
            scripted != pcsc::kSuccess) {
            return scripted;
        }
        if (!service_up) {
            return pcsc::kNoService;
        }
        if (!live_contexts_.contains(context)) {
            return kInvalidHandle;
        }
        std::string multi;
        for (const auto& r : readers) {
            multi += r.name;
            multi.push_back('\0');
        }
        // No readers at all gives kNoReadersAvailable, not an empty list.
        if (multi.empty()) {
            return pcsc::kNoReadersAvailable;
        }
        // The extra NUL ends the multi-string: readers "A" and "B" give A\0B\0\0, 5 bytes.
        multi.push_back('\0');
        if (buffer.empty()) {
            length = static_cast<std::uint32_t>(multi.size());
            return pcsc::kSuccess;
        }
        // A buffer too small for the whole multi-string gets nothing copied.
        if (buffer.size() < multi.size()) {
            return pcsc::kInsufficientBuffer;
        }
        std::copy(multi.begin(), multi.end(), buffer.begin());
        length = static_cast<std::uint32_t>(multi.size());
        return pcsc::kSuccess;
    }

    PcscResult get_status_change(PcscContext context, std::uint32_t timeout_ms,
                                 std::span<PcscReaderState> states) override {
        std::string line = fmt::format("status {}", timeout_ms);
        for (const auto& s : states) {
            line += fmt::format(" [{}:{:x}]", s.name, s.current_state);
        }
        note(line);
        ++status_calls_;
        // The hook runs before the service and context checks, so it can stop the service or
        // change readers for this same query.
        run_hook(at_status, status_calls_);
        if (!service_up) {
            return pcsc::kNoService;
        }
        if (!live_contexts_.contains(context)) {
            return kInvalidHandle;
        }
        bool changed = false;
        for (auto& s : states) {
            const auto it = std::find_if(readers.begin(), readers.end(),
                                         [&](const Reader& r) { return r.name == s.name; });
            if (it == readers.end()) {
                return kUnknownReader;
            }
            // The state packs event_count above the present-or-empty and in-use flags: event_count
            // 2 with a card present gives (2 << 16) | kStatePresent.
            std::uint32_t actual = (it->event_count << 16) |
                                   (it->present ? pcsc::kStatePresent : pcsc::kStateEmpty) |
                                   (it->in_use ? pcsc::kStateInUse : 0U);
            // The caller's changed flag is masked out, so passing back the previous event_state
            // counts as up to date.
            const bool differs = (s.current_state & ~pcsc::kStateChanged) != actual;
            if (differs) {
                actual |= pcsc::kStateChanged;
                changed = true;
            }
            s.event_state = actual;
            // Zeroed first so a shorter ATR keeps no bytes of an earlier one.
            s.atr.fill(0);
            std::copy(it->atr.begin(), it->atr.end(), s.atr.begin());
            s.atr_length = static_cast<std::uint32_t>(it->atr.size());
        }
        // kTimeout means no listed reader differed; the fake answers at once instead of waiting
        // timeout_ms.
        return changed ? pcsc::kSuccess : pcsc::kTimeout;
    }

    PcscResult connect(PcscContext context, const char* reader_name, std::uint32_t share_mode,
                       std::uint32_t preferred_protocols, PcscCard& card,
                       std::uint32_t& active_protocol) override {
        note(fmt::format("connect {} ctx {}", reader_name, context));
        connected_reader = reader_name;
        connect_share = share_mode;
        connect_preferred = preferred_protocols;
        const PcscResult r = pop(connect_results, pcsc::kSuccess);
        if (r == pcsc::kSuccess) {
            // The card handle is 7000 plus the context, so context 1 gives card 7001.
            card = 7000 + context;
            active_protocol = connect_protocol;
        }
        return r;
    }

    PcscResult reconnect(PcscCard card, std::uint32_t share_mode, std::uint32_t preferred_protocols,
                         std::uint32_t initialization, std::uint32_t& active_protocol) override {
        note(fmt::format("reconnect {}", card));
        connect_share = share_mode;
        connect_preferred = preferred_protocols;
        reconnect_init = initialization;
        const PcscResult r = pop(reconnect_results, pcsc::kSuccess);
        if (r == pcsc::kSuccess) {
            active_protocol = reconnect_protocol;
        }
        return r;
    }

    PcscResult disconnect(PcscCard card, std::uint32_t disposition) override {
        note(fmt::format("disconnect {} {}", card, disposition));
        return pcsc::kSuccess;
    }

    PcscResult transmit(PcscCard card, PcscPci pci, bytes::ByteView send,
                        std::span<std::uint8_t> receive, std::uint32_t& received) override {
        note(fmt::format("transmit {}", card));
        transmit_pcis.push_back(pci);
        transmitted.emplace_back(send.begin(), send.end());
        receive_sizes.push_back(std::min<std::size_t>(receive.size(), received));
        // With no scripted reply, the card answers 90 00.
        TransmitReply reply{pcsc::kSuccess, {0x90, 0x00}};
        if (!transmit_replies.empty()) {
            reply = transmit_replies.front();
            transmit_replies.pop_front();
        }
        if (reply.result == pcsc::kSuccess) {
            std::copy(reply.response.begin(), reply.response.end(), receive.begin());
            received = static_cast<std::uint32_t>(reply.response.size());
        }
        return reply.result;
    }

    PcscResult get_attrib(PcscCard card, std::uint32_t attribute, std::span<std::uint8_t> buffer,
                          std::uint32_t& length) override {
        note(fmt::format("attrib {} {:08x} {}", card, attribute, buffer.size()));
        ++attrib_calls;
        AttribReply reply = attrib_replies.empty() ? AttribReply{} : attrib_replies.front();
        if (!attrib_replies.empty()) {
            attrib_replies.pop_front();
        }
        length = reply.length;
        std::copy_n(reply.data.begin(), std::min(reply.data.size(), buffer.size()), buffer.begin());
        return reply.result;
    }

    // No time passes unless real_sleep is set; each pause is recorded and may run a hook or raise
    // stop.
    void sleep(std::chrono::milliseconds duration) override {
        note(fmt::format("sleep {}", duration.count()));
        sleeps.push_back(duration);
        const int n = static_cast<int>(sleeps.size());
        run_hook(at_sleep, n);
        // stop is raised at sleep number stop_at_sleep and at every sleep from sleep_limit on, but
        // only when a stop flag is present.
        if (stop && (n == stop_at_sleep || n >= sleep_limit)) {
            stop->store(true);
        }
        if (real_sleep) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    static PcscResult pop(std::deque<PcscResult>& queue, PcscResult fallback) {
        if (queue.empty()) {
            return fallback;
        }
        const PcscResult r = queue.front();
        queue.pop_front();
        return r;
    }
    static void run_hook(std::map<int, std::function<void()>>& hooks, int n) {
        if (const auto it = hooks.find(n); it != hooks.end()) {
            it->second();
        }
    }
    // Draining first puts events sent before this call ahead of it in the timeline.
    void note(std::string line) {
        drain();
        timeline.push_back(std::move(line));
    }

  public:
    // Moves the events sent so far into the timeline.
    void drain() {
        if (events == nullptr) {
            return;
        }
        // Takes events until none is waiting; it does not block.
        while (auto event = events->try_recv()) {
            timeline.push_back("event " + event->display());
        }
    }

  private:
    PcscContext next_context_ = 1;
    std::set<PcscContext> live_contexts_;
    // Counts status queries so at_status hooks can be keyed to them.
    int status_calls_ = 0;
};

}  // namespace pn::transport::testing
