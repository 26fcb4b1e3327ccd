// The one home of reading PEM blocks and of turning OpenSSL's error queue into text.
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"

namespace pn::station {

struct BioDeleter {
    void operator()(BIO* bio) const { ::BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// A read-only memory BIO over the bytes (at most INT_MAX of them are seen).
BioPtr memory_bio(pn::bytes::ByteView bytes);

// One PEM block. The body is read into OpenSSL's secure heap and kept in a wiping buffer, so a
// key's DER leaves no copy behind.
struct PemRead {
    std::string label;
    bool has_headers = false;
    pn::bytes::SecureBytes der;
};

// How the lines of a PEM block are taken: as they stand, or with trailing white space (and other
// control characters at a line's end) dropped first, as the classic reader does.
enum class PemLines : std::uint8_t { Exact, TrimTrailing };

// The next PEM block of the BIO; nullopt when there is none, with the reason left in OpenSSL's
// error queue for the caller to describe.
std::optional<PemRead> read_pem(BIO* bio, PemLines lines);

// Whether the newest queued error is PEM's "no start line".
bool last_error_is_no_start_line();

// Every queued error as "library: reason", joined by "; "; the fallback when the queue is empty.
// The queue is emptied.
std::string openssl_error(std::string_view fallback);

// The reason of the newest queued error only; the fallback when there is none. The queue is
// emptied.
std::string openssl_reason(std::string_view fallback);

// OpenSSL's own string for the oldest queued error; the fallback when there is none. The queue is
// emptied.
std::string openssl_error_string(std::string_view fallback);

}  // namespace pn::station
