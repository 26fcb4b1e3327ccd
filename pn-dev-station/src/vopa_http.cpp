/*
 * HTTP request and response types whose destructors overwrite header values, form values and body
 * bytes before their memory is released, plus helpers for header lookup, error text and header
 * checks. append_body grows the body itself so the old buffer can be wiped, instead of leaving it
 * to reallocation.
 */
#include "pn/station/vopa_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pn/bytes/codec.hpp"
#include "secret_json.hpp"

namespace pn::station {
namespace {

char lower(char c) {
    // Casts to unsigned char first, because std::tolower on a negative char other than EOF is
    // undefined.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Compares lengths first, so std::equal never reads past the end of b.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// Only the values are wiped; the names are left as they are.
void wipe_pairs(std::vector<std::pair<std::string, std::string>>& pairs) {
    for (auto& [name, value] : pairs) {
        bytes::wipe_string(value);
    }
}

}  // namespace

HttpRequest::~HttpRequest() {
    wipe_pairs(form);
    wipe_pairs(headers);
}

HttpHeader::~HttpHeader() {
    bytes::wipe_string(value);
}

HttpResponse::~HttpResponse() {
    // All of the capacity: a cleared body keeps its bytes there.
    body.resize(body.capacity());
    // With zero capacity there is nothing to wipe, so data() is not passed on.
    if (!body.empty()) {
        bytes::secure_wipe(body.data(), body.size());
    }
}

void HttpResponse::append_body(pn::bytes::ByteView bytes) {
    // Grows by hand rather than letting insert reallocate, so the old buffer is wiped before
    // release. Capacity at least doubles: capacity 8 holding 6 bytes plus 5 new reserves 16.
    if (body.size() + bytes.size() > body.capacity()) {
        pn::bytes::Bytes grown;
        grown.reserve(std::max(body.capacity() * 2, body.size() + bytes.size()));
        grown.assign(body.begin(), body.end());
        if (!body.empty()) {
            bytes::secure_wipe(body.data(), body.size());
        }
        body.swap(grown);
    }
    body.insert(body.end(), bytes.begin(), bytes.end());
}

// Returns the first header whose name matches ignoring case; the view points into this response
// and is valid only while it lives.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) {
            return std::string_view(h.value);
        }
    }
    return std::nullopt;
}

// Decodes lossily, then keeps the prefix utf8_prefix gives for kBodyExcerptBytes. If text was cut,
// it appends an ellipsis and the raw body's full byte count.
std::string body_excerpt(pn::bytes::ByteView body) {
    const std::string text = bytes::utf8_lossy(body);
    const std::string_view start = bytes::utf8_prefix(text, kBodyExcerptBytes);
    if (start.size() == text.size()) {
        return text;
    }
    return fmt::format("{}\u2026 [cut, {} bytes in all]", start, body.size());
}

// Precedence: the too-large flag first, then the recorded error, then a generic text.
std::string_view failed_body_text(const HttpResponse& response) {
    if (response.body_too_large) {
        return kBodyTooLargeText;
    }
    if (!response.body_error.empty()) {
        return response.body_error;
    }
    return "response body could not be read";
}

std::string VopaHttpError::display() const {
    return fmt::format("HTTP {}: {}", status, message);
}

// Rejects control bytes below 0x20 except tab, and DEL; bytes from 0x80 upward pass.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

}  // namespace pn::station
