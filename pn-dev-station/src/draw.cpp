/*
 * FieldBuffer keeps text in a fixed heap buffer that is wiped before each assignment and on
 * destruction, storing at most capacity minus one bytes so a zero always ends the text for view().
 */
#include "pn/station/draw.hpp"

#include <algorithm>
#include <cstring>

#include "pn/bytes/secure.hpp"

namespace pn::station {

FieldBuffer::FieldBuffer(std::size_t capacity, std::string_view text)
    : capacity_(std::max<std::size_t>(capacity, 1)), bytes_(std::make_unique<char[]>(capacity_)) {
    assign(text);
}

FieldBuffer::~FieldBuffer() {
    wipe();
}

void FieldBuffer::wipe() {
    pn::bytes::secure_wipe(bytes_.get(), capacity_);
}

void FieldBuffer::assign(std::string_view text) {
    // For capacity 4 and the text "abé" (four bytes, the last two forming one character), n starts
    // at 3, byte 3 is a continuation byte, so n drops to 2 and "ab" is stored.
    std::size_t n = std::min(text.size(), capacity_ - 1);
    // Never cut a UTF-8 sequence in two.
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0U) == 0x80U) {
        --n;
    }
    wipe();
    if (n > 0) {  // an empty view may have no storage at all
        std::memcpy(bytes_.get(), text.data(), n);
    }
}

std::string_view FieldBuffer::view() const {
    const char* begin = bytes_.get();
    return {begin, static_cast<std::size_t>(std::find(begin, begin + capacity_, '\0') - begin)};
}

}  // namespace pn::station
