// The key-service client: token login and refresh, the refresher thread, the connection set-up
// and the service requests. Every failure is a text; log target pn_dev_station::vopa_client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"
#include "pn/station/vopa_connect_params.hpp"
#include "pn/station/vopa_http.hpp"

namespace pn::station {

using Clock = std::chrono::steady_clock;

// The token endpoint's JSON reply; absent and null members are nullopt. The tokens are wiped
// when it is released.
struct TokenResponse {
    TokenResponse() = default;
    TokenResponse(const TokenResponse&) = default;
    TokenResponse(TokenResponse&&) noexcept = default;
    TokenResponse& operator=(const TokenResponse&) = default;
    TokenResponse& operator=(TokenResponse&&) noexcept = default;
    ~TokenResponse();

    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> error;
};

// Reads a reply body. Fails with the reader's text for a body that is not one JSON value, a
// member given twice, a member of the wrong type, or a value that is neither object nor array
// (an array is read as the four members in order).
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body);

// The longest lifetime a token reply is trusted with; a longer expires_in counts as this.
inline constexpr std::chrono::seconds kMaxTokenLifetime = std::chrono::hours(24);

// now + expires_in seconds (300 s when absent), at most kMaxTokenLifetime.
Clock::time_point token_expiry(Clock::time_point now, std::optional<std::uint64_t> expires_in);

// The logged-in client state of one connection; always used with its mutex held. The tokens are
// wiped when they are replaced and when the client is released.
struct VopaClient {
    VopaClient() = default;
    VopaClient(VopaClient&&) noexcept = default;
    VopaClient& operator=(VopaClient&&) noexcept = default;
    VopaClient(const VopaClient&) = delete;
    VopaClient& operator=(const VopaClient&) = delete;
    ~VopaClient();

    std::string base_url;  // without trailing '/'
    std::string token_url;
    std::string client_id;
    std::string access_token;   // empty: not logged in
    std::string refresh_token;  // empty: none
    Clock::time_point expires_at = Clock::now();
    std::unique_ptr<HttpTransport> http;
};

// Password grant. Fails with "IAM request failed: {}", "IAM auth failed (HTTP {}): {}",
// "IAM response parse: {}" (with failed_body_text for a 2xx body that did not come whole: over
// the cap, or broken off) or "IAM returned no access_token: {}" (also for an empty one); a
// failure changes nothing.
std::expected<void, std::string> iam_login(VopaClient& client);

// Refresh grant; a login instead when there is no refresh token, and as fallback when the
// endpoint refuses (non-2xx) or answers 2xx without an access token (or an empty one). Fails with
// "IAM refresh failed: {}", "IAM refresh parse: {}" (failed_body_text for a 2xx body that did
// not come whole) or the login's text.
std::expected<void, std::string> iam_refresh(VopaClient& client);

// The VopaClient behind a mutex that remembers a holder that failed (left by an exception).
class LockedVopaClient {
  public:
    explicit LockedVopaClient(VopaClient client) : client_(std::move(client)) {}

    class Guard {
      public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        VopaClient& operator*() const { return owner_->client_; }
        VopaClient* operator->() const { return &owner_->client_; }

      private:
        friend class LockedVopaClient;
        Guard(LockedVopaClient& owner, std::unique_lock<std::mutex> lock);
        LockedVopaClient* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    // The guard, or the description of the failed earlier holder (the lock is then released).
    std::expected<Guard, std::string> lock();

  private:
    std::mutex mutex_;
    bool failed_ = false;  // guarded by mutex_
    VopaClient client_;
};

// Shared handle of a connection. Copies share the client; when the last copy is released the
// refresher's stop flag is set, and the refresher ends at its next wake-up.
class VopaConnection {
  public:
    std::shared_ptr<LockedVopaClient> client;
    std::shared_ptr<std::atomic<bool>> refresher_stop;

    // Starts the refresher thread for `shared` and returns the first handle. Releasing the last
    // handle stops the refresher and waits for it (at most one refresh in flight).
    static VopaConnection start(
        std::shared_ptr<LockedVopaClient> shared,
        std::chrono::milliseconds refresh_interval = std::chrono::seconds(30));

  private:
    struct StopOnLastRelease;
    std::shared_ptr<StopOnLastRelease> handles_;
};

// Builds the HTTPS client from the files, logs in and starts the refresher. Fails with the
// texts of the set-up ("token URL must start with https:// ...", "key service URL must start
// with https:// ...", "read CA cert {}: {}", "read client cert: {}", "read key: {}",
// "key is not valid UTF-8: {}", "parse key PEM: {}",
// "private key is encrypted but no passphrase provided", "parse encrypted key DER: {}",
// "decrypt private key: {}", "load client identity: {}", "build HTTP client: {}") or the login's.
// On failure nothing is kept.
std::expected<VopaConnection, std::string> connect_vopa(VopaConnectParams params);

// The seed is wiped when the answer is released.
struct SeedResponse {
    SeedResponse() = default;
    SeedResponse(std::string seed_text, std::string uuid)
        : seed(std::move(seed_text)), seed_uuid(std::move(uuid)) {}
    SeedResponse(const SeedResponse&) = default;
    SeedResponse(SeedResponse&&) noexcept = default;
    SeedResponse& operator=(const SeedResponse&) = default;
    SeedResponse& operator=(SeedResponse&&) noexcept = default;
    ~SeedResponse();

    std::string seed;       // never empty
    std::string seed_uuid;  // may be empty
};

struct GeneratedContainer {
    std::string container_uuid;  // from the response headers, or empty
    std::string container_cid;   // from the response headers, or empty
    pn::bytes::Bytes body;       // the binary container, unchanged
};

// VopaHttpError{"malformed 2xx response: {text}", 200}
VopaHttpError malformed_response_error(std::string_view text);

// POST of `form` to `url` with the token header; a token that is no valid header value fails
// with status 0 and nothing is sent.
std::expected<HttpResponse, VopaHttpError> post_form(VopaClient& client, const std::string& url,
                                                     HttpRequest::Form form);

// POST {base}/seeds. Errors: "lock: {}", "not authenticated", "token refresh: {}", "HTTP {}: {}"
// (for a body that did not come whole, failed_body_text in its place); such a 2xx body is
// "HTTP 200: malformed 2xx response: seed response: " followed by failed_body_text.
std::expected<SeedResponse, std::string> request_seed(LockedVopaClient& client);

// POST {base}/cryptoContainers. Errors as request_seed; a 2xx body that did not come whole
// (over the cap, or broken off) is "HTTP 200: malformed 2xx response: " followed by
// failed_body_text. Any other 2xx body is returned unjudged, for the container parser.
std::expected<GeneratedContainer, std::string> generate_container(
    LockedVopaClient& client, std::string_view container_type_id, std::string_view seed_uuid,
    std::string_view product_serial, std::string_view extra);

// PUT {base}/cryptoContainers/{uuid}. Refuses, without sending anything, a UUID that is empty
// or not a plain UUID text ("no container UUID to report", "invalid container UUID"); other
// errors as request_seed.
std::expected<void, std::string> report_usage(LockedVopaClient& client,
                                              std::string_view container_uuid,
                                              std::string_view product_serial);

// 8-4-4-4-12 hex digits, nothing else.
bool is_plain_uuid(std::string_view text);

}  // namespace pn::station
