// The text codecs: strict Base64 and hex decoding, UTF-8 checks and trimming. Besides not
// crashing, each must agree with its inverse and the UTF-8 checks with one another.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/codec.hpp"
#include "pn/station/vopa_http.hpp"
#include "vopa_identity.hpp"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pn::bytes::ByteView bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Strict Base64 accepts only the canonical form, so a decoded text encodes back to itself.
    if (const auto decoded = pn::bytes::base64_decode_strict(text)) {
        require(pn::bytes::base64_encode(decoded->view()) == text);
    }
    const std::string encoded = pn::bytes::base64_encode(bytes);
    const auto round = pn::bytes::base64_decode_strict(encoded);
    require(round.has_value());
    const auto back = round->view();
    require(std::equal(back.begin(), back.end(), bytes.begin(), bytes.end()));

    if (const auto decoded = pn::bytes::decode_hex(text)) {
        require(pn::bytes::to_hex(decoded->view()) == lower(text));
    }

    // Three UTF-8 checks of the station must agree.
    const bool valid = pn::bytes::is_valid_utf8(bytes);
    require(valid == !pn::station::utf8_error(bytes).has_value());
    require(valid == (pn::bytes::utf8_valid_up_to(bytes) == size));
    const std::string lossy = pn::bytes::utf8_lossy(bytes);
    require(pn::bytes::is_valid_utf8(
        pn::bytes::ByteView(reinterpret_cast<const std::uint8_t*>(lossy.data()), lossy.size())));
    if (valid) {
        require(lossy == text);
        const std::string_view trimmed = pn::bytes::trim_unicode_whitespace(text);
        require(trimmed.data() >= text.data() &&
                trimmed.data() + trimmed.size() <= text.data() + text.size());
        require(pn::bytes::is_valid_utf8(pn::bytes::ByteView(
            reinterpret_cast<const std::uint8_t*>(trimmed.data()), trimmed.size())));
    }
    return 0;
}
