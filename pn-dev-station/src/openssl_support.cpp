/*
 * Wraps OpenSSL's PEM reader and error queue for the rest of the station. memory_bio and read_pem
 * take PEM blocks out of memory. read_pem keeps a block's parts on OpenSSL's secure heap only
 * until it has copied them into a wiping buffer. When a read fails, the reason stays queued.
 * last_error_is_no_start_line can then tell the end of the input from a broken block, and the
 * three text functions turn the queue into a message and empty it.
 */
#include "openssl_support.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <climits>
#include <span>

namespace pn::station {

BioPtr memory_bio(pn::bytes::ByteView bytes) {
    return BioPtr(::BIO_new_mem_buf(
        bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX))));
}

std::optional<PemRead> read_pem(BIO* bio, PemLines lines) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const unsigned int flags =
        PEM_FLAG_SECURE | (lines == PemLines::TrimTrailing ? PEM_FLAG_EAY_COMPATIBLE : 0u);
    if (::PEM_read_bio_ex(bio, &name, &header, &data, &length, flags) != 1) {
        return std::nullopt;
    }
    PemRead block;
    block.label = name != nullptr ? name : "";
    // An empty header string counts as no headers.
    block.has_headers = header != nullptr && header[0] != '\0';
    block.der = pn::bytes::SecureBytes(
        std::span<const std::uint8_t>(data, static_cast<std::size_t>(length)));
    ::OPENSSL_secure_clear_free(data, static_cast<std::size_t>(length));
    ::OPENSSL_secure_free(name);
    ::OPENSSL_secure_free(header);
    return block;
}

bool last_error_is_no_start_line() {
    // Peeks without removing, so a caller can still turn the queue into text afterwards.
    const unsigned long code = ::ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

std::string openssl_error(std::string_view fallback) {
    std::string text;
    unsigned long code = 0;
    // Drains oldest first. A code without registered strings reads, for example, "OpenSSL: error
    // 0A00010B", as its eight-digit hex value.
    while ((code = ::ERR_get_error()) != 0) {
        const char* lib = ::ERR_lib_error_string(code);
        const char* reason = ::ERR_reason_error_string(code);
        if (!text.empty()) {
            text += "; ";
        }
        text += fmt::format("{}: {}", lib != nullptr ? lib : "OpenSSL",
                            reason != nullptr ? reason : fmt::format("error {:08X}", code));
    }
    return text.empty() ? std::string(fallback) : text;
}

std::string openssl_reason(std::string_view fallback) {
    const unsigned long code = ::ERR_peek_last_error();
    ::ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    const char* reason = ::ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

std::string openssl_error_string(std::string_view fallback) {
    // Takes the oldest entry, unlike openssl_reason, which reports the newest.
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    std::array<char, 256> text{};
    ::ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

}  // namespace pn::station
