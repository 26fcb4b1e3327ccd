// Response APDUs as the reader hands them over: the split into data and status word, the UID
// read, the trace entries and their texts.
#include <cstddef>
#include <cstdint>

#include "pn/scp03/trace.hpp"
#include "pn/transport/apdu.hpp"
#include "stub_pcsc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pn::bytes::ByteView input(data, size);
    const auto transport = pn::fuzz::connect_stub(pn::fuzz::split_answers(input));
    if (const auto uid = transport.read_uid()) {
        (void)pn::bytes::to_hex(*uid);
    }
    pn::scp03::ApduTrace trace;
    for (int i = 0; i < 4; ++i) {
        const auto response =
            pn::scp03::transmit_traced(transport, pn::transport::CommandApdu::select(), trace);
        if (!response) {
            (void)response.error().display();
            break;
        }
        (void)response->sw.display();
        (void)response->sw.retries();
    }
    for (const auto& entry : trace) {
        (void)pn::scp03::apdu_text(entry);
    }
    return 0;
}
