// A model of the validation reads, replayed over what a scripted card recorded: which command
// each exchange must have carried and how each read must end. The targets compare the
// station's results with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pn/station/validation.hpp"
#include "scripted_card.hpp"

namespace pn::fuzz {

// The recorded exchanges, taken in order.
class ExchangeReplay final {
  public:
    explicit ExchangeReplay(const std::vector<Exchange>& exchanges) : exchanges_(exchanges) {}

    // One command as the transport sends it (up to three tries while no status word comes):
    // every try must carry `expected`. The answer with the status word, or nothing.
    std::optional<bytes::Bytes> transmit(const bytes::Bytes& expected) {
        for (std::size_t tries = 0; tries < kTries; ++tries) {
            require(at_ < exchanges_.size());
            const auto& exchange = exchanges_[at_++];
            require(exchange.command == expected);
            if (exchange.answer && exchange.answer->size() >= 2) {
                return exchange.answer;
            }
        }
        return std::nullopt;
    }

    // The next command's bytes, if one was sent.
    const bytes::Bytes* peek() const {
        return at_ < exchanges_.size() ? &exchanges_[at_].command : nullptr;
    }
    bool done() const { return at_ == exchanges_.size(); }

  private:
    static constexpr std::size_t kTries = 3;
    const std::vector<Exchange>& exchanges_;
    std::size_t at_ = 0;
};

// How a read must end.
struct ReadEnding {
    enum class Kind : std::uint8_t { Data, Transport, Rejected, ChainLimit };
    Kind kind = Kind::Transport;
    bytes::Bytes data;
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
};

inline std::uint8_t sw1_of(const bytes::Bytes& answer) {
    return answer[answer.size() - 2];
}
inline std::uint8_t sw2_of(const bytes::Bytes& answer) {
    return answer[answer.size() - 1];
}
inline bytes::Bytes data_of(const bytes::Bytes& answer) {
    return {answer.begin(), answer.end() - 2};
}

inline ReadEnding rejected_by(const bytes::Bytes& answer) {
    return {ReadEnding::Kind::Rejected, {}, sw1_of(answer), sw2_of(answer)};
}

inline bytes::Bytes certificate_command(std::uint8_t index, std::uint8_t le) {
    return {0x00, 0xCB, 0x3F, 0xFF, 0x05,
            0x5C, 0x03, 0x5F, 0xC1, static_cast<std::uint8_t>(index + 1),
            le};
}

// Certificate `index`: 61xx appends what GET RESPONSE brings, 6Cxx re-sends with Le = xx and
// starts over, and the answer after the 32nd follow-up is not looked at.
inline ReadEnding model_certificate(ExchangeReplay& replay, std::uint8_t index) {
    auto answer = replay.transmit(certificate_command(index, 0x00));
    if (!answer) {
        return {};
    }
    bytes::Bytes gathered = data_of(*answer);
    for (std::uint32_t answers = 1;; ++answers) {
        if (answers > station::kCertChainLimit) {
            return {ReadEnding::Kind::ChainLimit, {}, 0, 0};
        }
        if (sw1_of(*answer) == 0x61) {
            answer = replay.transmit({0x00, 0xC0, 0x00, 0x00, 0x00});
            if (!answer) {
                return {};
            }
            const bytes::Bytes more = data_of(*answer);
            gathered.insert(gathered.end(), more.begin(), more.end());
        } else if (sw1_of(*answer) == 0x6C) {
            answer = replay.transmit(certificate_command(index, sw2_of(*answer)));
            if (!answer) {
                return {};
            }
            gathered = data_of(*answer);
        } else if (sw1_of(*answer) == 0x90 && sw2_of(*answer) == 0x00) {
            return {ReadEnding::Kind::Data, std::move(gathered), 0x90, 0x00};
        } else {
            return rejected_by(*answer);
        }
    }
}

// GET DATA 00 CA 00 p with one re-send on 6Cxx.
inline ReadEnding model_get_data(ExchangeReplay& replay, std::uint8_t p2) {
    auto answer = replay.transmit({0x00, 0xCA, 0x00, p2, 0x00});
    if (!answer) {
        return {};
    }
    if (sw1_of(*answer) == 0x6C) {
        answer = replay.transmit({0x00, 0xCA, 0x00, p2, sw2_of(*answer)});
        if (!answer) {
            return {};
        }
    }
    if (sw1_of(*answer) == 0x90 && sw2_of(*answer) == 0x00) {
        return {ReadEnding::Kind::Data, data_of(*answer), 0x90, 0x00};
    }
    return rejected_by(*answer);
}

// Whether the station's read result is the ending the model gave; a rejection names `command`.
inline bool same_ending(const std::expected<bytes::Bytes, station::CertReadError>& result,
                        const ReadEnding& ending, std::string_view command) {
    using Kind = station::CertReadError::Kind;
    switch (ending.kind) {
        case ReadEnding::Kind::Data:
            return result && *result == ending.data;
        case ReadEnding::Kind::Transport:
            return !result && result.error().kind() == Kind::Transport;
        case ReadEnding::Kind::ChainLimit:
            return !result && result.error().kind() == Kind::ChainLimit &&
                   result.error().limit() == station::kCertChainLimit;
        case ReadEnding::Kind::Rejected: {
            if (result || result.error().kind() != Kind::Command) {
                return false;
            }
            const auto* rejection = result.error().step_error()->rejection();
            return rejection != nullptr && rejection->command == command &&
                   rejection->sw1 == ending.sw1 && rejection->sw2 == ending.sw2;
        }
    }
    return false;
}

}  // namespace pn::fuzz
