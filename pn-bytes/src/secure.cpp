/*
 * Wipes memory through OPENSSL_cleanse and keeps SecureBytes from leaving its content behind in
 * freed storage. When growth would outgrow the capacity, the content is copied into a fresh buffer
 * and the old one goes through wipe() before it is released. Shrinking wipes the dropped tail
 * first.
 */
#include "pn/bytes/secure.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace pn::bytes {

void secure_wipe(void* data, std::size_t size) {
    if (size > 0) {
        ::OPENSSL_cleanse(data, size);
    }
}

void wipe_string(std::string& text) {
    // Characters beyond size() may still hold an earlier, longer value.
    text.resize(text.capacity());
    secure_wipe(text.data(), text.size());
    text.clear();
}

void SecureBytes::append(std::span<const std::uint8_t> bytes) {
    if (bytes_.size() + bytes.size() > bytes_.capacity()) {
        std::vector<std::uint8_t> grown;
        // Doubles the capacity unless the new data needs more: with capacity 8 and size 6,
        // appending 5 bytes reserves max(16, 11) = 16.
        grown.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + bytes.size()));
        grown.assign(bytes_.begin(), bytes_.end());
        wipe();
        bytes_ = std::move(grown);
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void SecureBytes::resize(std::size_t size) {
    if (size < bytes_.size()) {
        // The cut-off bytes stay in the buffer after resize, so they are wiped here first.
        secure_wipe(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
        return;
    }
    if (size > bytes_.capacity()) {
        std::vector<std::uint8_t> grown;
        grown.reserve(size);
        grown.assign(bytes_.begin(), bytes_.end());
        wipe();
        bytes_ = std::move(grown);
    }
    bytes_.resize(size, 0);
}

}  // namespace pn::bytes
