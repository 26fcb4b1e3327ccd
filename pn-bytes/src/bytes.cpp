/*
 * Turns bytes into lower-case hex, high nibble first, e.g. {0x0a, 0x1b} gives "0a1b".
 */
#include "pn/bytes/bytes.hpp"

namespace pn::bytes {

std::string to_hex(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace pn::bytes
