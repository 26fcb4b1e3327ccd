// The certificate reads of the validation: a scripted card answers GET CERTIFICATE and every
// follow-up with 61xx chaining, 6Cxx length corrections, success, any status word, short
// answers or failed transmits, as the input decides. A model of the exchange checks what was
// sent (GET RESPONSE after 61xx, the same command with Le = xx after 6Cxx, re-sends of a
// failed transmit), the follow-up limit and the certificate handed back. The DESN and SPID
// reads (one re-send on 6Cxx) are checked the same way.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pn/station/validation.hpp"
#include "scripted_card.hpp"
#include "validation_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    pn::fuzz::InputCursor head(pn::bytes::ByteView(data, size));
    const std::uint8_t pick = head.byte();
    const auto card = std::make_shared<pn::fuzz::ScriptedCard>(head.rest(), nullptr);
    const auto transport = pn::fuzz::connect_scripted(card);
    pn::fuzz::ExchangeReplay replay(card->exchanges());
    if (pick < 0xF0) {
        const auto index = static_cast<std::uint8_t>(pick % 3);
        const auto result = pn::station::read_certificate(transport, index);
        if (!result) {
            (void)result.error().display();
        }
        const auto ending = pn::fuzz::model_certificate(replay, index);
        pn::fuzz::require(pn::fuzz::same_ending(result, ending, "GET CERTIFICATE"));
    } else {
        const std::uint8_t p2 = (pick & 1) == 0 ? 0x0A : 0x09;
        const auto result = pn::station::validate_get_data(transport, p2);
        if (!result) {
            (void)result.error().display();
        }
        const auto ending = pn::fuzz::model_get_data(replay, p2);
        pn::fuzz::require(pn::fuzz::same_ending(result, ending, "GET DATA"));
    }
    // Nothing is sent after the read ends.
    pn::fuzz::require(replay.done());
    return 0;
}
