// A scripted card behind the PC/SC seam for the targets of the station's card reads: each
// transmit takes its answer from the fuzz input, as a chaining answer (61xx with data), a
// length correction (6Cxx), success with data, any status word, raw bytes, a failed transmit or
// the target's own well-formed answer to the command. Every exchange is recorded so that a
// target can check what the station sent back. Nothing waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "one_card_pcsc.hpp"
#include "pn/bytes/bytes.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::fuzz {

// Reads the fuzz input front to back; past its end every read gives zeros.
class InputCursor final {
  public:
    explicit InputCursor(bytes::ByteView input) : input_(input) {}

    bool empty() const { return pos_ >= input_.size(); }
    std::uint8_t byte() { return empty() ? 0 : input_[pos_++]; }
    // Up to `n` bytes, fewer when the input ends.
    bytes::Bytes take(std::size_t n) {
        const std::size_t count = std::min(n, input_.size() - std::min(pos_, input_.size()));
        bytes::Bytes out(input_.begin() + static_cast<std::ptrdiff_t>(pos_),
                         input_.begin() + static_cast<std::ptrdiff_t>(pos_ + count));
        pos_ += count;
        return out;
    }
    bytes::ByteView rest() {
        const std::size_t from = std::min(pos_, input_.size());
        pos_ = input_.size();
        return input_.subspan(from);
    }

  private:
    bytes::ByteView input_;
    std::size_t pos_ = 0;
};

// One transmit as the card saw it; `answer` is absent when the transmit failed.
struct Exchange {
    bytes::Bytes command;
    std::optional<bytes::Bytes> answer;
};

class ScriptedCard final : public OneCardPcsc {
  public:
    // The target's well-formed answer to a command (data and status word), if it has one.
    using Canned = std::function<std::optional<bytes::Bytes>(bytes::ByteView command)>;

    ScriptedCard(bytes::ByteView input, Canned canned)
        : input_(input), canned_(std::move(canned)) {}

    const std::vector<Exchange>& exchanges() const { return exchanges_; }

    // The ATR the reader reports; without one the attribute is unsupported.
    void set_atr(bytes::Bytes atr) { atr_ = std::move(atr); }

    // The next answer as the input decides. The first byte picks the kind.
    std::optional<bytes::Bytes> next_answer(bytes::ByteView command) {
        if (input_.empty()) {
            return std::nullopt;
        }
        const std::uint8_t kind = input_.byte();
        const auto with_sw = [](bytes::Bytes data, std::uint8_t sw1, std::uint8_t sw2) {
            data.push_back(sw1);
            data.push_back(sw2);
            return data;
        };
        switch (kind % 8) {
            case 0: {  // more data waits: data, then 61 xx
                auto data = input_.take(input_.byte());
                return with_sw(std::move(data), 0x61, input_.byte());
            }
            case 1:  // wrong length: 6C xx
                return with_sw({}, 0x6C, input_.byte());
            case 2:  // success with data
                return with_sw(input_.take(input_.byte()), 0x90, 0x00);
            case 3:  // raw bytes, possibly shorter than a status word
                return input_.take(input_.byte());
            case 4:
                return std::nullopt;
            case 5:
                if (canned_) {
                    if (auto answer = canned_(command)) {
                        return answer;
                    }
                }
                return with_sw({}, 0x6A, 0x82);
            default: {  // any status word, with data
                const std::uint8_t sw1 = input_.byte();
                const std::uint8_t sw2 = input_.byte();
                return with_sw(input_.take(input_.byte()), sw1, sw2);
            }
        }
    }

    transport::PcscResult transmit(transport::PcscCard /*card*/, transport::PcscPci /*pci*/,
                                   bytes::ByteView send, std::span<std::uint8_t> receive,
                                   std::uint32_t& received) override {
        auto answer = next_answer(send);
        exchanges_.push_back(Exchange{bytes::Bytes(send.begin(), send.end()), answer});
        if (!answer) {
            return transport::pcsc::kUnknownError;
        }
        std::copy_n(answer->begin(), std::min(answer->size(), receive.size()), receive.begin());
        received = static_cast<std::uint32_t>(answer->size());
        return transport::pcsc::kSuccess;
    }
    transport::PcscResult get_attrib(transport::PcscCard /*card*/, std::uint32_t /*attribute*/,
                                     std::span<std::uint8_t> buffer,
                                     std::uint32_t& length) override {
        if (!atr_) {
            length = 0;
            return transport::pcsc::kUnsupportedFeature;
        }
        length = static_cast<std::uint32_t>(atr_->size());
        if (buffer.size() < atr_->size()) {
            return transport::pcsc::kInsufficientBuffer;
        }
        std::copy(atr_->begin(), atr_->end(), buffer.begin());
        return transport::pcsc::kSuccess;
    }

  private:
    InputCursor input_;
    Canned canned_;
    std::vector<Exchange> exchanges_;
    std::optional<bytes::Bytes> atr_;
};

inline constexpr std::string_view kScriptedReader = "Scripted Reader 00";

// A connection to `card`.
inline transport::PcscTransport connect_scripted(const std::shared_ptr<ScriptedCard>& card) {
    auto transport = transport::PcscTransport::connect(kScriptedReader, card);
    if (!transport) {
        __builtin_trap();
    }
    return std::move(*transport);
}

// Stops the run when a property of the code under test does not hold.
inline void require(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

inline bool starts_with(bytes::ByteView data, std::initializer_list<std::uint8_t> prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

}  // namespace pn::fuzz
