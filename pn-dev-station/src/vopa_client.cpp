/*
 * Talks to a key service over HTTPS with a token obtained from a separate IAM token endpoint.
 * connect_vopa builds the HTTP client, logs in under the client's mutex and then starts a
 * VopaConnection, whose background thread refreshes the token once it has expired. Each request
 * (request_seed, generate_container, report_usage) first goes through common_start, which locks
 * the shared VopaClient, requires a token and refreshes it if expired, and then sends with the
 * token header. LockedVopaClient refuses every later lock once a guard was left by an exception.
 * Token and seed replies are parsed into a wiping JSON document, and token strings are wiped when
 * replaced or destroyed.
 */
#include "pn/station/vopa_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "pn/bytes/codec.hpp"
#include "pn/log/log.hpp"
#include "secret_json.hpp"
#include "vopa_identity.hpp"
#include "vopa_texts.hpp"

namespace pn::station {
namespace {

constexpr std::string_view kTarget = "pn_dev_station::vopa_client";
// Token and seed answers are read into a document that wipes its strings.
using Json = SecretJson;

// Copies a JSON string out of its wiping storage into an ordinary std::string. get_ref throws if
// the value is not a string, so callers check is_string first or call it only on key events.
std::string plain(const Json& text) {
    const auto& value = text.get_ref<const SecretString&>();
    return {value.data(), value.size()};
}

// The table's text of `Which`, filled; the format is checked against the arguments at compile time.
template <VopaText Which, typename... Args>
std::string say(Args&&... args) {
    return fmt::format(text(Which), std::forward<Args>(args)...);
}

bool is_2xx(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// Type names for the "invalid type" errors below. Signed and unsigned integers share one name, and
// a discarded value falls through to "nothing".
std::string_view json_kind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "floating-point number";
        case Json::value_t::binary:
            return "binary";
        case Json::value_t::discarded:
            break;
    }
    return "nothing";
}

// The reader's text without its "[json.exception.parse_error.101] " tag, and without the excerpt
// of the input it quotes ("; last read: '...'"), which may be part of a token or a seed: what is
// left is the position and the kind of fault, e.g. "parse error at line 1, column 20: syntax
// error while parsing value - invalid string: missing closing quote".
std::string json_error_text(const Json::exception& error) {
    // Only parse errors have the tag-and-excerpt shape that is trimmed below; every other reader
    // error is shown by its id alone.
    if (dynamic_cast<const Json::parse_error*>(&error) == nullptr) {
        // Number overflow and the like quote the input too, and carry no position.
        return fmt::format("unreadable JSON (error {})", error.id);
    }
    // Each cut only happens when its marker is found, so a text without the leading tag or without
    // the excerpt passes that step unchanged.
    std::string_view what = error.what();
    if (what.starts_with('[')) {
        if (const auto end = what.find("] "); end != std::string_view::npos) {
            what.remove_prefix(end + 2);
        }
    }
    // Everything before the excerpt is the reader's fixed wording.
    if (const auto excerpt = what.find("; last read: "); excerpt != std::string_view::npos) {
        what = what.substr(0, excerpt);
    }
    return std::string(what);
}

// Members of the top-level object that came twice: the first of the reader's own names, and
// whether any other name came twice (that one is not kept: it is the service's, not ours).
struct Duplicates {
    // The first repeated name that is in `known`, as a view into that array; it stays empty when
    // none repeats.
    std::string_view known;
    bool other = false;
};

// One JSON value; duplicate members of the top-level object among `known` and others are
// reported in `duplicates`.
std::expected<Json, std::string> parse_json(std::string_view text,
                                            std::span<const std::string_view> known,
                                            Duplicates* duplicates) {
    // One set of member names for each object still open. The top-level object is the open one
    // exactly when the stack holds a single set.
    std::vector<std::set<std::string>> objects;
    Duplicates found;
    // Always returns true, so the callback only observes and never drops a value from the parsed
    // result.
    Json::parser_callback_t track = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!objects.empty()) {
                    objects.pop_back();
                }
                break;
            case Json::parse_event_t::key:
                // Nested objects are ignored. Example: {"error":1,"a":{"x":1,"x":2},"error":2}
                // sets known to error, while the repeated x inside the inner object is not
                // reported.
                if (objects.size() == 1 && !objects.back().insert(plain(parsed)).second) {
                    const auto name = std::find(known.begin(), known.end(), plain(parsed));
                    if (name == known.end()) {
                        found.other = true;
                    } else if (found.known.empty()) {
                        found.known = *name;
                    }
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        // The callback is installed only when a caller asks for duplicates. The final true lets
        // the reader throw, and each thrown reader error is turned into text through
        // json_error_text.
        Json value = Json::parse(text, duplicates != nullptr ? track : nullptr, true);
        // The duplicates are written back only after the whole text parsed without error.
        if (duplicates != nullptr) {
            *duplicates = found;
        }
        return value;
    } catch (const Json::exception& error) {
        return std::unexpected(json_error_text(error));
    }
}

// A JSON null counts as an absent member, the same as a missing one.
std::expected<std::optional<std::string>, std::string> optional_string(const Json& value,
                                                                       std::string_view name) {
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string for member `{}`",
                                           json_kind(value), name));
    }
    return plain(value);
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Json& value,
                                                                      std::string_view name) {
    if (value.is_null()) {
        return std::nullopt;
    }
    // The reader stores non-negative integers as unsigned and negative ones as signed, so a signed
    // integer that reaches the next test is negative. For example, -1 gets the negative-integer
    // message and 1.5 gets the floating-point type message.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        return std::unexpected(fmt::format(
            "invalid value: a negative integer, expected a non-negative integer for member `{}`",
            name));
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected a non-negative integer for member `{}`",
                    json_kind(value), name));
}

// The order is used twice. read_token_member dispatches on the index, with 2 being the only
// number, and the array form of a token reply must list its values in exactly this order.
constexpr std::array<std::string_view, 4> kTokenMembers = {"access_token", "refresh_token",
                                                           "expires_in", "error"};

std::optional<std::string> read_token_member(TokenResponse& out, std::size_t index,
                                             const Json& value) {
    const auto name = kTokenMembers[index];
    if (index == 2) {
        auto number = optional_u64(value, name);
        if (!number) {
            return number.error();
        }
        out.expires_in = *number;
        return std::nullopt;
    }
    auto textual = optional_string(value, name);
    if (!textual) {
        return textual.error();
    }
    (index == 0   ? out.access_token
     : index == 1 ? out.refresh_token
                  : out.error) = std::move(*textual);
    return std::nullopt;
}

// A key-service exchange with the token header.
std::expected<HttpResponse, VopaHttpError> send_with_token(VopaClient& client, HttpMethod method,
                                                           const std::string& url,
                                                           HttpRequest::Form form) {
    // A token that cannot be a header value is refused before anything is sent. Status 0 marks an
    // error that has no HTTP status, as for the transport failure below.
    if (!is_valid_header_value(client.access_token)) {
        return std::unexpected(VopaHttpError{std::string(text(VopaText::InvalidTokenHeader)), 0});
    }
    // Not from an initializer list: its elements are copies that nobody wipes.
    HttpRequest request{method, url, std::move(form), {}};
    request.headers.emplace_back("x-corvane-token", client.access_token);
    auto response = client.http->perform(request);
    if (!response) {
        return std::unexpected(VopaHttpError{std::move(response.error()), 0});
    }
    if (response->status == 401) {
        // A token the service no longer knows counts as expired: the next request renews it
        // first instead of failing until the advertised lifetime has run out.
        client.expires_at = Clock::now();
    }
    return std::move(*response);
}

// The old value is wiped before the new one takes its place.
void replace_secret(std::string& slot, std::string value) {
    bytes::wipe_string(slot);
    slot = std::move(value);
}

// Bytes that are not UTF-8 are replaced here, unlike in raw_body.
std::string body_text(const HttpResponse& response) {
    return response.body_failed ? std::string() : bytes::utf8_lossy(response.body);
}

// What an error text or log line repeats of the body: a bounded excerpt, or what stopped it.
std::string body_shown(const HttpResponse& response) {
    return response.body_failed ? std::string(failed_body_text(response))
                                : body_excerpt(response.body);
}

// The body's bytes as they came, for the JSON reader: a token is kept exactly as sent, and
// bytes that are not UTF-8 make the reply unreadable instead of being replaced.
std::string_view raw_body(const HttpResponse& response) {
    // The view points into response.body and is valid only while `response` lives.
    if (response.body_failed) {
        return {};
    }
    return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

// Lock, token present, refresh when expired.
std::expected<LockedVopaClient::Guard, std::string> common_start(LockedVopaClient& shared) {
    // The lock taken here stays held in the returned guard for the whole request. The refresh, the
    // request and any 401 expiry mark therefore happen without another thread touching the client
    // in between.
    auto guard = shared.lock();
    if (!guard) {
        return std::unexpected(say<VopaText::Lock>(guard.error()));
    }
    VopaClient& client = **guard;
    // An empty access token means no login has succeeded on this client, and no login is tried
    // from here.
    if (client.access_token.empty()) {
        return std::unexpected(std::string(text(VopaText::NotAuthenticated)));
    }
    // expires_at is set to now on creation and by a 401 in send_with_token, so the next request
    // through here refreshes first.
    if (Clock::now() >= client.expires_at) {
        if (auto refreshed = iam_refresh(client); !refreshed) {
            return std::unexpected(say<VopaText::TokenRefresh>(refreshed.error()));
        }
    }
    return std::move(*guard);
}

// Allows tab and visible ASCII only, which keeps control bytes in header values out of identifiers
// and log lines.
bool printable(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

// The second name is tried only when the first header is missing, not when it is present but
// unprintable. An unprintable value gives an empty identifier.
std::string identifier(const HttpResponse& response, std::string_view first,
                       std::string_view second) {
    auto value = response.header(first);
    if (!value) {
        value = response.header(second);
    }
    if (!value || !printable(*value)) {
        return {};
    }
    return std::string(*value);
}

// An empty access token is no token: it would be sent as an empty header and refused.
bool has_token(const TokenResponse& reply) {
    return reply.access_token.has_value() && !reply.access_token->empty();
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Only the two token strings are wiped, and only when they are present.
TokenResponse::~TokenResponse() {
    for (auto* token : {&access_token, &refresh_token}) {
        if (token->has_value()) {
            bytes::wipe_string(**token);
        }
    }
}

VopaClient::~VopaClient() {
    bytes::wipe_string(access_token);
    bytes::wipe_string(refresh_token);
}

SeedResponse::~SeedResponse() {
    bytes::wipe_string(seed);
}

// Accepts either an object or a four-element array. In the object form, duplicates are refused
// before any member is read, members outside the four are ignored, and missing or null members
// stay absent. A type error in any member fails the whole reply.
std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
    Duplicates duplicates;
    auto parsed = parse_json(body, kTokenMembers, &duplicates);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    TokenResponse out;
    if (parsed->is_object()) {
        if (!duplicates.known.empty()) {
            return std::unexpected(fmt::format("duplicate field `{}`", duplicates.known));
        }
        if (duplicates.other) {
            return std::unexpected(std::string("duplicate field (an unknown member)"));
        }
        for (std::size_t i = 0; i < kTokenMembers.size(); ++i) {
            const auto member = parsed->find(kTokenMembers[i]);
            if (member != parsed->end()) {
                if (auto error = read_token_member(out, i, *member)) {
                    return std::unexpected(std::move(*error));
                }
            }
        }
        return out;
    }
    if (parsed->is_array()) {
        // The sequence form: the four members in their order.
        if (parsed->size() != kTokenMembers.size()) {
            return std::unexpected(
                fmt::format("invalid length {}, expected struct TokenResponse with 4 elements",
                            parsed->size()));
        }
        for (std::size_t i = 0; i < kTokenMembers.size(); ++i) {
            if (auto error = read_token_member(out, i, (*parsed)[i])) {
                return std::unexpected(std::move(*error));
            }
        }
        return out;
    }
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct TokenResponse", json_kind(*parsed)));
}

// Example: when expires_in is absent, 300 seconds is used, so the token counts as expired five
// minutes after now unless kMaxTokenLifetime is shorter. A larger value is first cut down to
// kMaxTokenLifetime.
Clock::time_point token_expiry(Clock::time_point now, std::optional<std::uint64_t> expires_in) {
    // A longer lifetime would let a token live on unrenewed (at the extreme "never expires").
    const auto seconds = std::min<std::uint64_t>(
        expires_in.value_or(300), static_cast<std::uint64_t>(kMaxTokenLifetime.count()));
    // Comparing with the room left before time_point::max keeps now + lifetime from overflowing;
    // when it would overflow, the expiry saturates at max.
    const auto room = Clock::time_point::max() - now;
    const auto lifetime = std::chrono::seconds(static_cast<std::int64_t>(seconds));
    return lifetime < room ? now + lifetime : Clock::time_point::max();
}

// Password login. A 2xx reply is parsed only when its body arrived whole. A reply without a
// non-empty access token reports the service's error member, if it has one.
std::expected<void, std::string> iam_login(VopaClient& client) {
    HttpRequest request{HttpMethod::Post,
                        client.token_url,
                        {{"grant_type", "password"},
                         {"client_id", client.client_id},
                         {"username", ""},
                         {"password", ""}},
                        {}};
    auto response = client.http->perform(request);
    if (!response) {
        return std::unexpected(say<VopaText::IamRequestFailed>(response.error()));
    }
    if (!is_2xx(response->status)) {
        return std::unexpected(
            say<VopaText::IamAuthFailed>(response->status, body_shown(*response)));
    }
    // A 2xx body that did not come whole names what stopped it, not what a reader makes of the
    // empty rest.
    if (response->body_failed) {
        return std::unexpected(say<VopaText::IamResponseParse>(failed_body_text(*response)));
    }
    auto token = parse_token_response(raw_body(*response));
    if (!token) {
        return std::unexpected(say<VopaText::IamResponseParse>(token.error()));
    }
    if (!has_token(*token)) {
        return std::unexpected(say<VopaText::IamNoAccessToken>(token->error.value_or("")));
    }
    replace_secret(client.access_token, std::move(*token->access_token));
    // A reply without a refresh token leaves refresh_token empty, so the next iam_refresh falls
    // back to iam_login.
    replace_secret(client.refresh_token, std::move(token->refresh_token).value_or(""));
    client.expires_at = token_expiry(Clock::now(), token->expires_in);
    return {};
}

// Falls back to a full login when there is no refresh token, when the service answers with a
// non-2xx status, or when a 2xx reply carries no access token. A transport failure or an
// unreadable 2xx body is returned as an error without logging in.
std::expected<void, std::string> iam_refresh(VopaClient& client) {
    if (client.refresh_token.empty()) {
        return iam_login(client);
    }
    // Built in place: an initializer list's elements are copies that nobody wipes.
    HttpRequest request{HttpMethod::Post, client.token_url, {}, {}};
    request.form.reserve(3);
    request.form.emplace_back("grant_type", "refresh_token");
    request.form.emplace_back("refresh_token", client.refresh_token);
    request.form.emplace_back("client_id", client.client_id);
    auto response = client.http->perform(request);
    if (!response) {
        return std::unexpected(say<VopaText::IamRefreshFailed>(response.error()));
    }
    if (!is_2xx(response->status)) {
        PN_WARN(kTarget, text(VopaText::RefreshRefusedWarn), response->status);
        return iam_login(client);
    }
    if (response->body_failed) {
        return std::unexpected(say<VopaText::IamRefreshParse>(failed_body_text(*response)));
    }
    auto token = parse_token_response(raw_body(*response));
    if (!token) {
        return std::unexpected(say<VopaText::IamRefreshParse>(token.error()));
    }
    if (!has_token(*token)) {
        // A "success" without a token would keep the stale one: treat it as a refused refresh.
        PN_WARN(kTarget, text(VopaText::RefreshNoTokenWarn), response->status);
        return iam_login(client);
    }
    replace_secret(client.access_token, std::move(*token->access_token));
    // A refresh reply without a new refresh token keeps the old one.
    if (token->refresh_token) {
        replace_secret(client.refresh_token, std::move(*token->refresh_token));
    }
    client.expires_at = token_expiry(Clock::now(), token->expires_in);
    return {};
}

// Records how many exceptions were in flight when the guard was made, so the destructor can tell
// an unwinding exit from a normal one, even when the guard itself is made during unwinding.
LockedVopaClient::Guard::Guard(LockedVopaClient& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

LockedVopaClient::Guard::~Guard() {
    // A moved-from guard no longer owns the lock and so never marks the client; only the guard
    // holding the lock at the time of the throw does.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->failed_ = true;  // left by an exception: the state may be half-changed
    }
}

// failed_ is read under the mutex. Once it is set, every later lock returns the poisoned-lock
// text, so no caller works on the half-changed state.
std::expected<LockedVopaClient::Guard, std::string> LockedVopaClient::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failed_) {
        return std::unexpected(std::string(text(VopaText::PoisonedLock)));
    }
    return Guard(*this, std::move(lock));
}

namespace {

// Wakes the refresher early when the last handle goes, so that release can wait for it.
struct RefresherWake {
    std::mutex mutex;
    std::condition_variable cv;
};

// Body of the refresher thread: every `interval` (or at once when stopped) it checks `stop`, and
// refreshes an expired token.
void token_refresh_loop(std::shared_ptr<LockedVopaClient> client,
                        std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<RefresherWake> wake, std::chrono::milliseconds interval) {
    try {
        while (true) {
            {
                std::unique_lock lock(wake->mutex);
                // The wait ends early once stop is set. The predicate is checked under
                // wake->mutex, matching the store under that mutex in ~StopOnLastRelease, so the
                // wake-up cannot fall between the check and the sleep.
                wake->cv.wait_for(lock, interval, [&] { return stop->load(); });
            }
            if (stop->load()) {
                return;
            }
            Clock::time_point expires_at;
            {
                // This first lock only reads the expiry and is released at once, so while the
                // token is valid the thread holds the client's mutex only briefly each interval.
                auto guard = client->lock();
                if (!guard) {
                    continue;
                }
                expires_at = (*guard)->expires_at;
            }
            if (Clock::now() < expires_at) {
                continue;
            }
            // A poisoned lock skips this round but keeps the loop going until stop is set.
            auto guard = client->lock();
            if (!guard) {
                continue;
            }
            // Refresh errors are dropped here; the next request refreshes again through
            // common_start and reports what fails.
            static_cast<void>(iam_refresh(**guard));
        }
    } catch (...) {
        // The guard has marked the client as failed; requests report it from now on.
    }
}

}  // namespace

// Held by every handle of one connection: the last one to go stops the refresher and waits for
// it, so no refresher outlives the program's shutdown.
struct VopaConnection::StopOnLastRelease {
    explicit StopOnLastRelease(std::shared_ptr<std::atomic<bool>> flag)
        : stop(std::move(flag)), wake(std::make_shared<RefresherWake>()) {}
    StopOnLastRelease(const StopOnLastRelease&) = delete;
    StopOnLastRelease& operator=(const StopOnLastRelease&) = delete;
    // Sets stop under the mutex, notifies, then joins, so destruction waits for a refresh already
    // in progress to finish.
    ~StopOnLastRelease() {
        {
            const std::lock_guard lock(wake->mutex);
            stop->store(true);
        }
        wake->cv.notify_all();
        // joinable is false when the thread could not be started in VopaConnection::start.
        if (refresher.joinable()) {
            refresher.join();
        }
    }
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<RefresherWake> wake;
    // The thread's arguments share the client, stop and wake, but not this object, so releasing
    // the last handle is what ends the thread.
    std::thread refresher;
};

// The thread gets its own shared_ptr copies of the client, the stop flag and the wake object, so
// these live as long as the thread does.
VopaConnection VopaConnection::start(std::shared_ptr<LockedVopaClient> shared,
                                     std::chrono::milliseconds refresh_interval) {
    VopaConnection connection;
    connection.client = std::move(shared);
    connection.refresher_stop = std::make_shared<std::atomic<bool>>(false);
    connection.handles_ = std::make_shared<StopOnLastRelease>(connection.refresher_stop);
    try {
        connection.handles_->refresher =
            std::thread(token_refresh_loop, connection.client, connection.refresher_stop,
                        connection.handles_->wake, refresh_interval);
    } catch (const std::system_error& error) {
        // Without the refresher every request still refreshes an expired token itself.
        PN_WARN(kTarget, "token refresher not started: {}", error.what());
    }
    return connection;
}

std::expected<VopaConnection, std::string> connect_vopa(VopaConnectParams params) {
    auto http = build_https_client(params);
    // The passphrase is cleared as soon as the HTTP client is built, before either outcome is
    // returned.
    params.passphrase.clear();
    if (!http) {
        return std::unexpected(std::move(http.error()));
    }
    VopaClient client;
    client.base_url = params.base_url;
    client.token_url = params.token_url;
    client.client_id = params.client_id;
    // A new client counts as expired until iam_login sets the real expiry.
    client.expires_at = Clock::now();
    client.http = std::move(*http);
    auto shared = std::make_shared<LockedVopaClient>(std::move(client));
    {
        // Login runs under the lock. If it fails, the function returns before
        // VopaConnection::start, so no refresher is started for a client without a token.
        auto guard = shared->lock();
        if (!guard) {
            return std::unexpected(say<VopaText::Lock>(guard.error()));
        }
        if (auto login = iam_login(**guard); !login) {
            return std::unexpected(std::move(login.error()));
        }
    }
    return VopaConnection::start(std::move(shared));
}

VopaHttpError malformed_response_error(std::string_view detail) {
    // Carries status 200 because it describes a 2xx reply whose content could not be used.
    return VopaHttpError{say<VopaText::Malformed2xx>(detail), 200};
}

std::expected<HttpResponse, VopaHttpError> post_form(VopaClient& client, const std::string& url,
                                                     HttpRequest::Form form) {
    return send_with_token(client, HttpMethod::Post, url, std::move(form));
}

std::expected<SeedResponse, std::string> request_seed(LockedVopaClient& shared) {
    // Checks in order: lock and refresh, a POST to /seeds with an empty form, then the status, the
    // whole body, a JSON object, a non-empty string seed and a string seedUUID. The first check
    // that fails decides the error.
    auto guard = common_start(shared);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    VopaClient& client = **guard;
    const auto fail = [](const VopaHttpError& error) { return std::unexpected(error.display()); };
    auto response = post_form(client, fmt::format("{}/seeds", client.base_url), {});
    if (!response) {
        return fail(response.error());
    }
    if (!is_2xx(response->status)) {
        return fail(VopaHttpError{body_shown(*response), response->status});
    }
    if (response->body_failed) {
        return fail(
            malformed_response_error(say<VopaText::SeedResponse>(failed_body_text(*response))));
    }
    std::string body = body_text(*response);
    // The body copy holds the seed as text, so it is wiped when the function returns on any path.
    const WipeOnExit wipe_body(body);
    // There is no duplicate tracking here: a repeated member is not rejected, and the reader's own
    // handling of it applies.
    auto parsed = parse_json(body, {}, nullptr);
    if (!parsed) {
        return fail(malformed_response_error(say<VopaText::SeedResponse>(parsed.error())));
    }
    if (!parsed->is_object()) {
        return fail(malformed_response_error(say<VopaText::SeedResponse>(
            fmt::format("invalid type: {}, expected a map", json_kind(*parsed)))));
    }
    const auto seed = parsed->find("seed");
    if (seed == parsed->end() || !seed->is_string()) {
        return fail(malformed_response_error(text(VopaText::SeedNoSeed)));
    }
    if (seed->get_ref<const SecretString&>().empty()) {
        return fail(malformed_response_error(text(VopaText::SeedEmptySeed)));
    }
    const auto uuid = parsed->find("seedUUID");
    if (uuid == parsed->end() || !uuid->is_string()) {
        return fail(malformed_response_error(text(VopaText::SeedNoUuid)));
    }
    // The seed leaves the wiping document as a plain string, and SeedResponse's destructor wipes
    // it.
    return SeedResponse{plain(*seed), plain(*uuid)};
}

std::expected<GeneratedContainer, std::string> generate_container(
    LockedVopaClient& shared, std::string_view container_type_id, std::string_view seed_uuid,
    std::string_view product_serial, std::string_view extra) {
    auto guard = common_start(shared);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    VopaClient& client = **guard;
    // productSerial and extra are added only when non-empty, so an empty argument means the field
    // is left out.
    HttpRequest::Form form{{"typeID", std::string(container_type_id)},
                           {"seedUUID", std::string(seed_uuid)}};
    if (!product_serial.empty()) {
        form.emplace_back("productSerial", std::string(product_serial));
    }
    if (!extra.empty()) {
        form.emplace_back("extra", std::string(extra));
    }
    PN_DEBUG(kTarget,
             "POST {}/cryptoContainers: typeID={}, seedUUID={}, productSerial='{}', extra_len={}",
             client.base_url, container_type_id, seed_uuid,
             product_serial.empty() ? std::string_view("<absent>") : product_serial, extra.size());
    auto response =
        post_form(client, fmt::format("{}/cryptoContainers", client.base_url), std::move(form));
    if (!response) {
        return std::unexpected(response.error().display());
    }
    PN_DEBUG(kTarget, "generate_container response status: {}", response->status);
    // Header values that are not printable are logged as ?.
    for (const auto& header : response->headers) {
        PN_DEBUG(kTarget, "  header: {}: {}", header.name,
                 printable(header.value) ? std::string_view(header.value) : std::string_view("?"));
    }
    GeneratedContainer out;
    // Identifiers are read and logged before the status check, so they appear in the log even for
    // a refused request.
    out.container_uuid = identifier(*response, "containeruuid", "cryptoDataContainerUUID");
    PN_INFO(kTarget, "container UUID: '{}'", out.container_uuid);
    out.container_cid = identifier(*response, "cryptodatacontainerid", "cryptocontainerid");
    PN_INFO(kTarget, "container CID: '{}'", out.container_cid);
    if (!is_2xx(response->status)) {
        return std::unexpected(VopaHttpError{body_shown(*response), response->status}.display());
    }
    if (response->body_failed) {
        return std::unexpected(malformed_response_error(failed_body_text(*response)).display());
    }
    // The body is handed over as raw bytes, without parsing.
    out.body = std::move(response->body);
    return out;
}

bool is_plain_uuid(std::string_view value) {
    // Example: 123e4567-e89b-12d3-a456-426614174000 passes, with dashes at 8, 13, 18 and 23 and
    // hex digits of either case elsewhere. Characters such as / or ? fail the check.
    if (value.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? value[i] != '-' : !is_hex(value[i])) {
            return false;
        }
    }
    return true;
}

std::expected<void, std::string> report_usage(LockedVopaClient& shared,
                                              std::string_view container_uuid,
                                              std::string_view product_serial) {
    // The UUID came from a response header and becomes part of the path: only a plain UUID may.
    if (container_uuid.empty()) {
        return std::unexpected(std::string(text(VopaText::NoContainerUuid)));
    }
    if (!is_plain_uuid(container_uuid)) {
        return std::unexpected(std::string(text(VopaText::InvalidContainerUuid)));
    }
    // The UUID checks run before locking, so a bad UUID never waits for the client or triggers a
    // token refresh.
    auto guard = common_start(shared);
    if (!guard) {
        return std::unexpected(std::move(guard.error()));
    }
    VopaClient& client = **guard;
    PN_DEBUG(kTarget, "PUT {}/cryptoContainers/{}: status='{}', productSerial='{}'",
             client.base_url, container_uuid, "success", product_serial);
    // The form always sends status success, and the product serial is sent even when empty.
    auto response =
        send_with_token(client, HttpMethod::Put,
                        fmt::format("{}/cryptoContainers/{}", client.base_url, container_uuid),
                        {{"status", "success"}, {"productSerial", std::string(product_serial)}});
    if (!response) {
        return std::unexpected(response.error().display());
    }
    // The shown body is logged for every reply and reused as the error text of a non-2xx one.
    const std::string body = body_shown(*response);
    PN_INFO(kTarget, "Report Usage response: HTTP {}, body: {}", response->status,
            body.empty() ? std::string_view("<empty>") : std::string_view(body));
    if (!is_2xx(response->status)) {
        return std::unexpected(VopaHttpError{body, response->status}.display());
    }
    return {};
}

}  // namespace pn::station
