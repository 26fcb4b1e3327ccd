// The libcurl implementation of HttpTransport, with the TLS material handed over from memory.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "pn/bytes/secure.hpp"
#include "pn/station/vopa_http.hpp"

namespace pn::station {

struct TlsMaterial {
    std::string ca_pem;                     // trusted roots; the only ones trusted
    std::string client_certificate_pem;     // the certificate file's bytes
    pn::bytes::SecureBytes client_key_pem;  // "PRIVATE KEY" (PKCS#8) PEM, padded base64
    std::chrono::milliseconds timeout{0};   // > 0; bounds every whole request
    bool accept_invalid_certs = false;
};

// The client; it owns the key buffer libcurl reads (no copy inside libcurl) and wipes it when
// released. Fails with libcurl's text.
std::expected<std::unique_ptr<HttpTransport>, std::string> make_curl_transport(
    TlsMaterial material);

// name=value&... with every byte outside the unreserved set percent-encoded.
std::string form_encode(const HttpRequest::Form& form);

}  // namespace pn::station
