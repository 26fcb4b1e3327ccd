// The INITIALIZE UPDATE answer: its parse, and the channel opening fed with fuzzed answers
// (INITIALIZE UPDATE, then EXTERNAL AUTHENTICATE).
#include <array>
#include <cstddef>
#include <cstdint>

#include "pn/scp03/wire.hpp"
#include "stub_pcsc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pn::bytes::ByteView input(data, size);
    if (const auto parsed = pn::scp03::InitializeUpdateResponse::parse(input)) {
        (void)parsed->key_version;
    } else {
        (void)parsed.error().display();
    }
    const auto transport = pn::fuzz::connect_stub(pn::fuzz::split_answers(input));
    static constexpr std::array<std::uint8_t, 16> kKey{};
    pn::scp03::ApduTrace trace;
    const auto opened = pn::scp03::open_channel(transport, trace, 0x30, kKey, kKey, 0x03);
    if (!opened) {
        (void)opened.error().display();
    }
    for (const auto& entry : trace) {
        (void)pn::scp03::apdu_text(entry);
    }
    return 0;
}
