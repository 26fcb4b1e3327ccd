#include "pn/station/vopa_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace pn::station {
namespace {

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) {
            return std::string_view(h.value);
        }
    }
    return std::nullopt;
}

std::string VopaHttpError::display() const {
    return fmt::format("HTTP {}: {}", status, message);
}

namespace {

// Length of the valid UTF-8 sequence at i (0 when none), and in `consumed` how many bytes one
// U+FFFD stands for when it is invalid (the longest valid prefix, at least 1).
std::size_t utf8_sequence(pn::transport::ByteView bytes, std::size_t i, std::size_t& consumed) {
    const std::size_t n = bytes.size();
    const std::uint8_t b = bytes[i];
    consumed = 1;
    if (b < 0x80) {
        return 1;
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
    } else if (b == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (b == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        const std::uint8_t lower_bound = k == 0 ? lo : 0x80;
        const std::uint8_t upper_bound = k == 0 ? hi : 0xBF;
        if (j >= n || bytes[j] < lower_bound || bytes[j] > upper_bound) {
            consumed = j - i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::string utf8_lossy(pn::transport::ByteView bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = utf8_sequence(bytes, i, consumed);
        if (length > 0) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
            i += length;
        } else {
            out.append(kReplacement);
            i += consumed;
        }
    }
    return out;
}

std::size_t utf8_valid_up_to(pn::transport::ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = utf8_sequence(bytes, i, consumed);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return i;
}

bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

}  // namespace pn::station
