// A scripted card behind the transport's PC/SC seam: answers by a function, records what it got,
// counts connections, disconnects and context releases. Knows nothing of SCP03 (the bench fob
// checks that).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pn/log/log.hpp"
#include "pn/scp03/channel.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::provision::testing {

// Fixed session keys for channels the scripted card does not check.
inline scp03::SessionKeys keys() {
    // s_enc holds 00..0F and s_mac 40..4F, while s_rmac keeps SessionKeys' default. The card never
    // checks a MAC, so any fixed pair lets wrapped commands come out the same on every run.
    scp03::SessionKeys k;
    for (std::size_t i = 0; i < 16; ++i) {
        k.s_enc[i] = static_cast<std::uint8_t>(i);
        k.s_mac[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    return k;
}

using bytes::Bytes;
using bytes::ByteView;

// Reads two hex digits at a time with std::stoul in base 16. A trailing odd digit is dropped
// ("abc" gives the single byte AB), and a non-hex pair makes stoul throw.
inline Bytes unhex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Each PcscApi call returns a fixed success or failure, and only transmit consults the test,
// through respond. The handles it hands out are never inspected by its other methods.
class FakeCard final : public transport::PcscApi {
  public:
    // Data + SW1 SW2, or nullopt for a failed exchange (the transport then retries).
    std::function<std::optional<Bytes>(ByteView)> respond = [](ByteView) {
        return Bytes{0x90, 0x00};
    };
    // Every command passed to transmit, in order, including attempts whose respond failed.
    std::vector<Bytes> received;
    // Incremented by connect, disconnect and release_context respectively; reconnect is not
    // counted.
    int connects = 0;
    int disconnects = 0;
    int releases = 0;

    static std::shared_ptr<FakeCard> make() { return std::make_shared<FakeCard>(); }
    // The result is dereferenced without a check, so tests rely on the connection to this fake
    // succeeding.
    static transport::PcscTransport connect(const std::shared_ptr<FakeCard>& card) {
        return *transport::PcscTransport::connect("Fake Reader 00", card);
    }

    transport::PcscResult establish_context(std::uint32_t,
                                            transport::PcscContext& context) override {
        context = 7;
        return 0;
    }
    transport::PcscResult release_context(transport::PcscContext) override {
        ++releases;
        return 0;
    }
    transport::PcscResult list_readers(transport::PcscContext, std::span<char>,
                                       std::uint32_t& length) override {
        length = 0;
        // Reports no reader names, so discovery through this fake finds nothing.
        return transport::pcsc::kNoReadersAvailable;
    }
    transport::PcscResult get_status_change(transport::PcscContext, std::uint32_t,
                                            std::span<transport::PcscReaderState>) override {
        // Every wait for a card change times out at once.
        return transport::pcsc::kTimeout;
    }
    transport::PcscResult connect(transport::PcscContext, const char*, std::uint32_t, std::uint32_t,
                                  transport::PcscCard& card, std::uint32_t& active) override {
        ++connects;
        card = 9;
        active = transport::pcsc::kProtocolT1;
        return 0;
    }
    transport::PcscResult reconnect(transport::PcscCard, std::uint32_t, std::uint32_t,
                                    std::uint32_t, std::uint32_t& active) override {
        active = transport::pcsc::kProtocolT1;
        return 0;
    }
    transport::PcscResult disconnect(transport::PcscCard, std::uint32_t) override {
        ++disconnects;
        return 0;
    }
    transport::PcscResult transmit(transport::PcscCard, transport::PcscPci, ByteView send,
                                   std::span<std::uint8_t> receive,
                                   std::uint32_t& received_len) override {
        // Recorded before respond runs, so received grows by one per attempt, retries included.
        received.emplace_back(send.begin(), send.end());
        const auto answer = respond(send);
        if (!answer) {
            return 0x80100069;  // card removed
        }
        // The answer, data then SW1 SW2, is copied whole into the caller's buffer, and its size
        // becomes the reported length.
        std::copy(answer->begin(), answer->end(), receive.begin());
        received_len = static_cast<std::uint32_t>(answer->size());
        return 0;
    }
    transport::PcscResult get_attrib(transport::PcscCard, std::uint32_t, std::span<std::uint8_t>,
                                     std::uint32_t& length) override {
        length = 0;
        return transport::pcsc::kUnsupportedFeature;
    }
    // A no-op, so any pause the transport makes between retries costs no time.
    void sleep(std::chrono::milliseconds) override {}
};

// A fob model good enough for the engine's flow: a configuration word behind GET CONFIG and
// the SET command (plain or wrapped, the data is read at the same offsets), 90 00 elsewhere.
struct FobModel {
    std::uint16_t word = 0x0001;
    std::optional<std::uint16_t> read_back;  // answer of later reads, when set
    // When true, only CLA 80 (plain) GET CONFIG gets 69 82; the same command sent with another CLA
    // is still answered.
    bool reject_plain_get_config = false;
    std::function<std::optional<Bytes>(ByteView)> override_answer;  // first say
    // Counts the GET CONFIG answers given so far; only the first one ignores read_back.
    int reads = 0;

    std::optional<Bytes> answer(ByteView c) {
        // A nullopt from override_answer falls through to the model, so an override can script a
        // single command.
        if (override_answer) {
            if (auto a = override_answer(c)) {
                return a;
            }
        }
        if (c.size() >= 2 && c[1] == 0xCA) {
            if (reject_plain_get_config && c[0] == 0x80) {
                return Bytes{0x69, 0x82};
            }
            // Example: word 0x0001 and read_back 0x0001. The first read gives 0x0001, a SET of
            // 0x0003 updates word, and the next read still gives 0x0001.
            const std::uint16_t w = (reads++ > 0 && read_back) ? *read_back : word;
            return Bytes{0xFE,
                         0x05,
                         0xDF,
                         0x2B,
                         0x02,
                         static_cast<std::uint8_t>(w >> 8),
                         static_cast<std::uint8_t>(w & 0xFF),
                         0x90,
                         0x00};
        }
        // For 80e2880008df2b0510c8020003, bytes 11 and 12 are 00 03, so word becomes 0x0003.
        if (c.size() >= 13 && c[1] == 0xE2 && c[2] == 0x88) {
            word = static_cast<std::uint16_t>((c[11] << 8) | c[12]);
        }
        // Any other command, and a SET too short to match, simply succeeds.
        return Bytes{0x90, 0x00};
    }
};

// Captures log events for the duration of a test.
class LogCapture {
  public:
    LogCapture() {
        // A Trace-level directive with no target lets every event through while the test runs.
        log::set_filter(log::Filter({log::Directive{std::nullopt, log::Level::Trace}}));
        // The callback captures this, which is why copying is deleted. target is copied into an
        // owned string so the record outlives the event.
        log::set_capture([this](const log::Event& e) {
            const std::lock_guard lock(mutex_);
            events_.push_back(
                Captured{e.level, std::string(e.target), e.message, e.fields, e.spans});
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Clears the callback and restores the default filter, so later events no longer reach this
    // object.
    ~LogCapture() {
        log::set_capture({});
        log::set_filter(log::Filter());
    }

    struct Captured {
        log::Level level;
        std::string target;
        std::string message;
        std::vector<log::Field> fields;
        std::vector<log::SpanRecord> spans;
        // The first field with that name wins. A missing field gives "<absent>", so the assertion
        // shows a readable mismatch.
        std::string field(std::string_view name) const {
            for (const auto& f : fields) {
                if (f.name == name) {
                    return f.value;
                }
            }
            return "<absent>";
        }
    };

    // Returns a copy taken under the lock, so callers can iterate it while events keep arriving.
    std::vector<Captured> all() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Captured> with_message(std::string_view message) const {
        const std::lock_guard lock(mutex_);
        std::vector<Captured> out;
        for (const auto& e : events_) {
            if (e.message == message) {
                out.push_back(e);
            }
        }
        return out;
    }

  private:
    // Mutable so the const readers can lock it; it guards events_ against the capture callback.
    mutable std::mutex mutex_;
    std::vector<Captured> events_;
};

}  // namespace pn::provision::testing
