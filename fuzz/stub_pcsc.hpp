// A stand-in PC/SC service for the card-answer targets: one open connection whose transmits
// return the fuzzed answers in turn, then fail. Nothing waits (pauses return at once).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>

#include "one_card_pcsc.hpp"
#include "pn/transport/pcsc.hpp"
#include "pn/transport/pcsc_api.hpp"

namespace pn::fuzz {

// Splits the input into answers: a length byte, then that many bytes (the last answer takes
// what is left).
inline std::deque<bytes::Bytes> split_answers(bytes::ByteView input) {
    std::deque<bytes::Bytes> answers;
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::size_t length = std::min<std::size_t>(input[pos], input.size() - pos - 1);
        ++pos;
        answers.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(pos),
                             input.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
    }
    return answers;
}

class StubPcsc final : public OneCardPcsc {
  public:
    explicit StubPcsc(std::deque<bytes::Bytes> answers) : answers_(std::move(answers)) {}

    // The answer's true length is reported even when it exceeds the buffer, as a faulty
    // driver might.
    transport::PcscResult transmit(transport::PcscCard /*card*/, transport::PcscPci /*pci*/,
                                   bytes::ByteView /*send*/, std::span<std::uint8_t> receive,
                                   std::uint32_t& received) override {
        if (answers_.empty()) {
            return transport::pcsc::kUnknownError;
        }
        const bytes::Bytes answer = std::move(answers_.front());
        answers_.pop_front();
        std::copy_n(answer.begin(), std::min(answer.size(), receive.size()), receive.begin());
        received = static_cast<std::uint32_t>(answer.size());
        return transport::pcsc::kSuccess;
    }
    transport::PcscResult get_attrib(transport::PcscCard /*card*/, std::uint32_t /*attribute*/,
                                     std::span<std::uint8_t> /*buffer*/,
                                     std::uint32_t& length) override {
        length = 0;
        return transport::pcsc::kUnsupportedFeature;
    }

  private:
    std::deque<bytes::Bytes> answers_;
};

// A connection to the stand-in, answering with `answers`.
inline transport::PcscTransport connect_stub(std::deque<bytes::Bytes> answers) {
    auto transport = transport::PcscTransport::connect(
        "Stub Reader 00", std::make_shared<StubPcsc>(std::move(answers)));
    if (!transport) {
        __builtin_trap();
    }
    return std::move(*transport);
}

}  // namespace pn::fuzz
