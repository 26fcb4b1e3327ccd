// The GET CONFIG answer: its parse, and the whole power-saving step (read, write, verify; plain,
// then wrapped once refused) fed with fuzzed answers.
#include <cstddef>
#include <cstdint>

#include "pn/provision/sleep_mode.hpp"
#include "pn/scp03/channel.hpp"
#include "stub_pcsc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pn::bytes::ByteView input(data, size);
    if (const auto word = pn::provision::parse_config_response(input)) {
        (void)*word;
    } else {
        (void)word.error().display();
    }
    const auto transport = pn::fuzz::connect_stub(pn::fuzz::split_answers(input));
    auto channel = pn::scp03::Scp03Channel::with_session_keys(pn::scp03::SessionKeys{}, 0x03);
    pn::scp03::ApduTrace trace;
    if (const auto report = pn::provision::sleep_mode(transport, channel, trace); !report) {
        (void)report.error().display();
    }
    return 0;
}
