// The signing-key file: the DER walk over raw bytes, and the whole check over the bytes read as
// PEM text (short inputs only: a huge fuzzed modulus would make each run slow, not find faults).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pn/station/container_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pn::bytes::ByteView bytes(data, size);
    if (const auto key = pn::station::read_rsa_public_key_der(bytes)) {
        (void)key->modulus.size();
    }
    std::size_t pos = 0;
    while (pos < size) {
        if (!pn::station::read_der_length(bytes, pos)) {
            break;
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto der = pn::station::decode_pem_der(text)) {
        (void)pn::station::read_rsa_public_key_der(*der);
    }
    if (size <= 1024) {
        pn::station::ParsedContainer container;
        container.raw = {0x53, 0x45, 0x43, 0x01};
        container.header.header_len = 4;
        container.signature = {0x01, 0x02, 0x03};
        (void)pn::station::verify_container_signature(container, text);
    }
    return 0;
}
