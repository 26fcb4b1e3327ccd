// Received container bytes: the outer parse, then the field area and the session keys. The
// payload's field area is fuzzed directly too, since random ciphertext almost never decrypts to
// a valid start code.
#include <array>
#include <cstddef>
#include <cstdint>

#include "pn/station/container_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pn::bytes::ByteView bytes(data, size);
    if (const auto parsed = pn::station::parse_container(bytes)) {
        static constexpr std::array<std::uint8_t, 32> kKey{};
        (void)pn::station::decrypt_payload(parsed->payload, kKey);
    }
    if (const auto fields = pn::station::parse_fields(bytes)) {
        for (const auto& f : *fields) {
            (void)pn::station::field_kind_label(f.kind);
        }
        (void)pn::station::extract_session_keys(*fields);
    }
    return 0;
}
