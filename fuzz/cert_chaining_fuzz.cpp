// The certificate reads of the validation: a scripted card answers GET CERTIFICATE and every
// follow-up with 61xx chaining, 6Cxx length corrections, success, any status word, short
// answers or failed transmits, as the input decides. A model of the exchange checks what was
// sent (GET RESPONSE after 61xx, the same command with Le = xx after 6Cxx, re-sends of a
// failed transmit), the follow-up limit and the certificate handed back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "pn/station/validation.hpp"
#include "scripted_card.hpp"

namespace {

using pn::bytes::Bytes;
using pn::fuzz::require;
using pn::station::CertReadError;

// The transport's tries of one command before it gives up.
constexpr std::size_t kTries = 3;

Bytes certificate_command(std::uint8_t index, std::uint8_t le) {
    return {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, 0x5F, 0xC1,
            static_cast<std::uint8_t>(index + 1), le};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pn::fuzz::InputCursor head(pn::bytes::ByteView(data, size));
    const auto index = static_cast<std::uint8_t>(head.byte() % 3);
    const auto card = std::make_shared<pn::fuzz::ScriptedCard>(head.rest(), nullptr);
    const auto transport = pn::fuzz::connect_scripted(card);
    const auto result = pn::station::read_certificate(transport, index);
    if (!result) {
        (void)result.error().display();
    }

    // Replays the recorded exchanges through a model of the chaining.
    const auto& exchanges = card->exchanges();
    std::size_t at = 0;
    // One command as the transport sends it: the answer of the first try that gave a status
    // word, or nothing after the last try.
    const auto transmit = [&](const Bytes& expected) -> std::optional<Bytes> {
        for (std::size_t tries = 0; tries < kTries; ++tries) {
            require(at < exchanges.size());
            const auto& exchange = exchanges[at++];
            require(exchange.command == expected);
            if (exchange.answer && exchange.answer->size() >= 2) {
                return exchange.answer;
            }
        }
        return std::nullopt;
    };
    const Bytes first = certificate_command(index, 0x00);
    auto answer = transmit(first);
    if (!answer) {
        require(!result && result.error().kind() == CertReadError::Kind::Transport);
        require(at == exchanges.size());
        return 0;
    }
    Bytes gathered(answer->begin(), answer->end() - 2);
    std::uint32_t answers = 1;
    for (;;) {
        if (answers > pn::station::kCertChainLimit) {
            require(!result && result.error().kind() == CertReadError::Kind::ChainLimit &&
                    result.error().limit() == pn::station::kCertChainLimit);
            break;
        }
        const std::uint8_t sw1 = (*answer)[answer->size() - 2];
        const std::uint8_t sw2 = (*answer)[answer->size() - 1];
        if (sw1 == 0x61) {
            answer = transmit({0x00, 0xC0, 0x00, 0x00, 0x00});
            if (!answer) {
                require(!result && result.error().kind() == CertReadError::Kind::Transport);
                break;
            }
            gathered.insert(gathered.end(), answer->begin(), answer->end() - 2);
        } else if (sw1 == 0x6C) {
            answer = transmit(certificate_command(index, sw2));
            if (!answer) {
                require(!result && result.error().kind() == CertReadError::Kind::Transport);
                break;
            }
            gathered.assign(answer->begin(), answer->end() - 2);
        } else if (sw1 == 0x90 && sw2 == 0x00) {
            require(result && *result == gathered);
            break;
        } else {
            require(!result && result.error().kind() == CertReadError::Kind::Command);
            const auto* rejection = result.error().step_error()->rejection();
            require(rejection != nullptr && rejection->command == "GET CERTIFICATE" &&
                    rejection->sw1 == sw1 && rejection->sw2 == sw2);
            break;
        }
        ++answers;
    }
    // Nothing is sent after the read ends.
    require(at == exchanges.size());
    return 0;
}
