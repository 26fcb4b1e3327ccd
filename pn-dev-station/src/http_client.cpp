#include "http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "openssl_init.hpp"
#include "secret_json.hpp"

namespace pn::station {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { ::curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// The header list holds the token line.
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const {
        for (curl_slist* item = list; item != nullptr; item = item->next) {
            if (item->data != nullptr) {
                ::OPENSSL_cleanse(item->data, std::char_traits<char>::length(item->data));
            }
        }
        ::curl_slist_free_all(list);
    }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlFreeDeleter {
    void operator()(char* text) const { ::curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFreeDeleter>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::init_openssl();  // libcurl's init asks OpenSSL to load its configuration
        ::curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// Why a callback stopped the transfer.
enum class Stopped : std::uint8_t { No, BodyTooLarge, OutOfMemory };

// Collects the headers of the last response block (a 100 Continue block is dropped).
struct Exchange {
    HttpResponse response;
    bool headers_done = false;
    Stopped stopped = Stopped::No;
};

// The callbacks are called from C: nothing may be thrown out of them. Returning less than was
// given stops the transfer (CURLE_WRITE_ERROR).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (n > kMaxResponseBody - exchange->response.body.size()) {
        exchange->stopped = Stopped::BodyTooLarge;
        return 0;
    }
    try {
        exchange->response.append_body({reinterpret_cast<const std::uint8_t*>(data), n});
    } catch (...) {
        exchange->stopped = Stopped::OutOfMemory;
        return 0;
    }
    return n;
}

std::string_view trim(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

void take_header(Exchange* exchange, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        exchange->response.headers.clear();
        exchange->headers_done = false;
        return;
    }
    if (trim(line).empty()) {
        exchange->headers_done = true;
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    std::string name(trim(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    exchange->response.headers.push_back(
        HttpHeader{std::move(name), std::string(trim(line.substr(colon + 1)))});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    try {
        take_header(exchange, std::string_view(data, n));
    } catch (...) {
        exchange->stopped = Stopped::OutOfMemory;
        return 0;
    }
    return n;
}

// The error text of a transfer that a callback stopped before a response stood.
std::string stopped_text(Stopped why) {
    if (why == Stopped::BodyTooLarge) {
        return std::string(kBodyTooLargeText);
    }
    return std::string("out of memory while receiving the response: transfer stopped");
}

// A response whose body did not come whole: its status and headers, an empty body. The caller
// says why in body_too_large or body_error.
HttpResponse without_body(Exchange& exchange, long status) {
    exchange.response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
    exchange.response.body.clear();
    exchange.response.body_failed = true;
    return std::move(exchange.response);
}

// What curl's socket layer writes after "Recv failure: " or "Send failure: " for the errors that
// end a connection: the C library's words, and curl's own for Windows' sockets.
constexpr std::array<std::string_view, 20> kSocketFailures = {
    "Connection reset by peer",
    "Software caused connection abort",
    "Broken pipe",
    "Connection timed out",
    "Connection refused",
    "Network is down",
    "Network is unreachable",
    "No route to host",
    "Transport endpoint is not connected",
    "Network dropped connection on reset",
    "Connection was reset",
    "Connection was aborted",
    "Network has been reset",
    "Connection time-out",
    "Timed out",
    "Network down",
    "Network unreachable",
    "Host unreachable",
    "Socket is not connected",
    "Socket has been shut down",
};

// The error text of a transfer that failed once a response had begun to come. curl's error
// buffer may quote what it received (a byte where a chunk length belongs, a chunk length line),
// so none of it is copied: the result's own text and curl's counts, or for a failure of the
// socket itself the one of kSocketFailures that the buffer names.
std::string failure_after_response(CURL* h, CURLcode code, std::string_view buffer) {
    curl_off_t received = 0;
    curl_off_t length = -1;
    ::curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
    ::curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const std::string out_of = length >= 0 ? fmt::format(" out of {}", length) : std::string();
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t elapsed_us = 0;
            ::curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &elapsed_us);
            return fmt::format("Operation timed out after {} milliseconds with {}{} bytes received",
                               elapsed_us / 1000, received, out_of);
        }
        case CURLE_PARTIAL_FILE:
            if (length > received) {
                return fmt::format("transfer closed with {} bytes remaining to read",
                                   length - received);
            }
            return std::string("transfer closed with outstanding read data remaining");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: {
            const std::string_view socket_failure =
                code == CURLE_RECV_ERROR ? "Recv failure: " : "Send failure: ";
            if (buffer.starts_with(socket_failure)) {
                buffer.remove_prefix(socket_failure.size());
                const auto known =
                    std::find(kSocketFailures.begin(), kSocketFailures.end(), buffer);
                if (known != kSocketFailures.end()) {
                    return fmt::format("{}{}", socket_failure, *known);
                }
            }
            break;
        }
        default:
            break;
    }
    return fmt::format("{} with {}{} bytes received", ::curl_easy_strerror(code), received, out_of);
}

class CurlTransport final : public HttpTransport {
  public:
    CurlTransport(TlsMaterial material, CurlEasy easy)
        : material_(std::move(material)), easy_(std::move(easy)) {}
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;
    ~CurlTransport() override {
        easy_.reset();  // libcurl reads the key buffer until the handle is gone
    }

    std::expected<void, std::string> configure() {
        CURL* h = easy_.get();
        error_[0] = '\0';
        curl_blob ca{material_.ca_pem.data(), material_.ca_pem.size(), CURL_BLOB_COPY};
        curl_blob cert{material_.client_certificate_pem.data(),
                       material_.client_certificate_pem.size(), CURL_BLOB_NOCOPY};
        curl_blob key{material_.client_key_pem.data(), material_.client_key_pem.size(),
                      CURL_BLOB_NOCOPY};
        const long timeout = static_cast<long>(
            std::min<std::int64_t>(material_.timeout.count(), std::numeric_limits<long>::max()));
        const long verify = material_.accept_invalid_certs ? 0L : 1L;
        const long verify_host = material_.accept_invalid_certs ? 0L : 2L;
        const std::array<CURLcode, 18> codes = {
            ::curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_.data()),
            ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
            // Tokens and keys travel only over TLS, 1.2 or newer, also after a redirect.
            ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"),
            ::curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"),
            ::curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)),
            // Only the configured CA is trusted, not the system's store.
            ::curl_easy_setopt(h, CURLOPT_CAINFO, nullptr),
            ::curl_easy_setopt(h, CURLOPT_CAPATH, nullptr),
            ::curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca),
            ::curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM"),
            ::curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert),
            ::curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM"),
            ::curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key),
            ::curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify),
            ::curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_host),
            ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout),
            ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout),
            ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body),
            ::curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header),
        };
        for (const auto code : codes) {
            if (code != CURLE_OK) {
                return std::unexpected(std::string(::curl_easy_strerror(code)));
            }
        }
        return {};
    }

    std::expected<HttpResponse, std::string> perform(const HttpRequest& request) override {
        CURL* h = easy_.get();
        Exchange exchange;
        std::string body = form_encode(request.form);
        CurlSlist headers;
        const auto add_header = [&](std::string line) {
            const WipeOnExit wipe_line(line);
            curl_slist* next = ::curl_slist_append(headers.get(), line.c_str());
            if (next != nullptr) {
                static_cast<void>(headers.release());
                headers.reset(next);
            }
            return next != nullptr;
        };
        bool ok =
            add_header("Content-Type: application/x-www-form-urlencoded") && add_header("Expect:");
        for (const auto& [name, value] : request.headers) {
            ok = ok && add_header(fmt::format("{}: {}", name, value));
        }
        if (!ok) {
            bytes::wipe_string(body);
            return std::unexpected(std::string("out of memory building the request"));
        }
        error_[0] = '\0';
        const std::array<CURLcode, 7> codes = {
            ::curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()),
            ::curl_easy_setopt(h, CURLOPT_POST, 1L),
            ::curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                               request.method == HttpMethod::Put ? "PUT" : nullptr),
            ::curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()),
            ::curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(body.size())),
            ::curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()),
            ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange),
        };
        CURLcode code = CURLE_OK;
        for (const auto c : codes) {
            if (c != CURLE_OK && code == CURLE_OK) {
                code = c;
            }
        }
        if (code == CURLE_OK) {
            code = ::curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
        }
        if (code == CURLE_OK) {
            code = ::curl_easy_perform(h);
        }
        long status = 0;
        ::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // The form may carry the refresh token: leave no copy behind.
        ::curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        ::curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
        bytes::wipe_string(body);
        // The answer arrived but its body did not come whole (over the cap, or the transfer
        // failed after the headers): a body that could not be read, so that the status and
        // headers still count, and the reason stands in the body's place.
        const bool answered = status > 0 && exchange.headers_done;
        if (exchange.stopped == Stopped::BodyTooLarge && answered) {
            exchange.response.body_too_large = true;
            return without_body(exchange, status);
        }
        if (exchange.stopped != Stopped::No) {
            return std::unexpected(stopped_text(exchange.stopped));
        }
        if (code != CURLE_OK) {
            // Before any response (connection, TLS, time-out), curl's own text says the most.
            std::string text;
            if (status > 0) {
                text = failure_after_response(h, code, error_.data());
            } else {
                text = error_[0] != '\0' ? std::string(error_.data()) : ::curl_easy_strerror(code);
            }
            if (answered) {
                exchange.response.body_error = std::move(text);
                return without_body(exchange, status);
            }
            return std::unexpected(std::move(text));
        }
        exchange.response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
        return std::move(exchange.response);
    }

  private:
    TlsMaterial material_;
    std::array<char, CURL_ERROR_SIZE> error_{};
    CurlEasy easy_;
};

}  // namespace

std::string form_encode(const HttpRequest::Form& form) {
    // Escaped first, so that the text is built in a buffer of its final size: a buffer that grew
    // would leave copies of the values (a refresh token) behind.
    std::vector<CurlText> escaped;
    std::size_t size = 0;
    for (const auto& [name, value] : form) {
        for (const auto* part : {&name, &value}) {
            escaped.emplace_back(
                ::curl_easy_escape(nullptr, part->data(), static_cast<int>(part->size())));
            size += escaped.back() ? std::char_traits<char>::length(escaped.back().get()) : 0;
            ++size;  // '=' or '&'
        }
    }
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (i > 0) {
            out.push_back(i % 2 == 1 ? '=' : '&');
        }
        if (escaped[i]) {
            const std::size_t length = std::char_traits<char>::length(escaped[i].get());
            out.append(escaped[i].get(), length);
            ::OPENSSL_cleanse(escaped[i].get(), length);
        }
    }
    return out;
}

std::expected<std::unique_ptr<HttpTransport>, std::string> make_curl_transport(
    TlsMaterial material) {
    global_init();
    CurlEasy easy(::curl_easy_init());
    if (!easy) {
        return std::unexpected(std::string("curl_easy_init failed"));
    }
    auto transport = std::make_unique<CurlTransport>(std::move(material), std::move(easy));
    if (auto configured = transport->configure(); !configured) {
        return std::unexpected(std::move(configured.error()));
    }
    return transport;
}

}  // namespace pn::station
