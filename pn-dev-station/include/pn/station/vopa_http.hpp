// The HTTP layer of the key-service client: requests, responses, the transport seam and its
// error record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pn/bytes/bytes.hpp"

namespace pn::station {

enum class HttpMethod : std::uint8_t { Post, Put };

// Requests and responses carry tokens: each wipes its values and body when released.
struct HttpRequest {
    using Form = std::vector<std::pair<std::string, std::string>>;

    HttpRequest() = default;
    HttpRequest(HttpMethod how, std::string to, Form fields,
                std::vector<std::pair<std::string, std::string>> extra_headers)
        : method(how),
          url(std::move(to)),
          form(std::move(fields)),
          headers(std::move(extra_headers)) {}
    HttpRequest(const HttpRequest&) = default;
    HttpRequest(HttpRequest&&) noexcept = default;
    HttpRequest& operator=(const HttpRequest&) = default;
    HttpRequest& operator=(HttpRequest&&) noexcept = default;
    ~HttpRequest();

    HttpMethod method = HttpMethod::Post;
    std::string url;
    // Sent form-encoded (application/x-www-form-urlencoded); the order carries no meaning.
    Form form;
    // Extra request headers (name, value); values are checked by the caller.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpHeader {
    HttpHeader() = default;
    HttpHeader(std::string lower_name, std::string received)
        : name(std::move(lower_name)), value(std::move(received)) {}
    HttpHeader(const HttpHeader&) = default;
    HttpHeader(HttpHeader&&) noexcept = default;
    HttpHeader& operator=(const HttpHeader&) = default;
    HttpHeader& operator=(HttpHeader&&) noexcept = default;
    ~HttpHeader();

    std::string name;   // lower case
    std::string value;  // the value's bytes as received
};

struct HttpResponse {
    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = default;
    HttpResponse(HttpResponse&&) noexcept = default;
    HttpResponse& operator=(const HttpResponse&) = default;
    HttpResponse& operator=(HttpResponse&&) noexcept = default;
    ~HttpResponse();

    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;  // in the order received
    pn::bytes::Bytes body;
    // Set when the body could not be read whole (the request itself completed); `body` is then
    // empty.
    bool body_failed = false;
    // Set with body_failed when the body was longer than kMaxResponseBody.
    bool body_too_large = false;
    // With body_failed otherwise: the transfer's error text (a reset, a time-out after the
    // headers), shown in the place of the body. It holds no received byte: it names the failure
    // and curl's counts, never quoting curl's error buffer (which may repeat a broken chunk
    // length).
    std::string body_error;

    // The first value of a header, name compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Appends received body bytes; a growing buffer leaves no unwiped copy behind.
    void append_body(pn::bytes::ByteView bytes);
};

// Error of one exchange: status 0 when no response came (not built, not sent, connection, TLS,
// time-out); 200 for a 2xx answer whose content is unusable.
struct VopaHttpError {
    std::string message;
    std::uint16_t status = 0;

    // "HTTP {status}: {message}"
    std::string display() const;
};

// The largest response body an exchange takes (containers are a few kB). A longer body stops
// the transfer; the response keeps its status and headers, and its body counts as unreadable.
inline constexpr std::size_t kMaxResponseBody = std::size_t{1} << 20;

// What an error text or log line shows in the place of a body longer than kMaxResponseBody.
inline constexpr std::string_view kBodyTooLargeText =
    "response body larger than 1 MiB: transfer stopped";
static_assert(kMaxResponseBody == std::size_t{1} << 20, "the text names the limit");

// How much of a response body an error text or log line repeats.
inline constexpr std::size_t kBodyExcerptBytes = 256;

// The body as UTF-8 text (each invalid sequence replaced by U+FFFD). A text longer than
// kBodyExcerptBytes is cut there, between two characters, and marked:
// "<start>… [cut, {} bytes in all]".
std::string body_excerpt(pn::bytes::ByteView body);

// What an error text or log line shows in the place of a body that did not come whole:
// kBodyTooLargeText, the transfer's error text, or "response body could not be read".
std::string_view failed_body_text(const HttpResponse& response);

// One blocking HTTPS exchange. Implemented with libcurl by the station; tests substitute their own.
class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // A response of any status (with body_failed when its body did not come whole: longer than
    // kMaxResponseBody, or the transfer failed after the headers, with its text in body_error),
    // or the client's error text when none was received.
    virtual std::expected<HttpResponse, std::string> perform(const HttpRequest& request) = 0;
};

// True when the text may stand in a header value: no control character but tab, no 7F.
bool is_valid_header_value(std::string_view value);

}  // namespace pn::station
