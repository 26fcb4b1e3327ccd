#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pn/station/vopa_client.hpp"
#include "support/keyservice_fake.hpp"
#include "support/keyservice_logs.hpp"
#include "support/secret_runs.hpp"

namespace pn::station {
namespace {

using pn::log::Level;
using testing::CapturedLog;
using testing::FakeExchanges;
using testing::FakeTransport;
using testing::form_field;
using ::testing::HasSubstr;
using testing::leaked_run;
using ::testing::StartsWith;

struct TokenRow {
    const char* name;
    std::string body;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> error_member;
    std::string failure;  // non-empty: the reply is unreadable and the text holds this
};

void PrintTo(const TokenRow& row, std::ostream* os) {
    *os << row.name;
}

class TokenResponseTest : public ::testing::TestWithParam<TokenRow> {};

TEST_P(TokenResponseTest, ReadsTheReply) {
    const auto& row = GetParam();
    const auto parsed = parse_token_response(row.body);
    if (!row.failure.empty()) {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_THAT(parsed.error(), HasSubstr(row.failure));
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->access_token, row.access_token);
    EXPECT_EQ(parsed->refresh_token, row.refresh_token);
    EXPECT_EQ(parsed->expires_in, row.expires_in);
    EXPECT_EQ(parsed->error, row.error_member);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenResponseTest,
    ::testing::Values(
        TokenRow{"AllMembers",
                 R"({"access_token":"a","refresh_token":"r","expires_in":60,"error":"e"})", "a",
                 "r", 60, "e", ""},
        TokenRow{
            "UnknownAndNullIgnored",
            R"( {"access_token":"a","refresh_token":null,"scope":{"x":[1]},"token_type":"Bearer"} )",
            "a", std::nullopt, std::nullopt, std::nullopt, ""},
        TokenRow{"EmptyObject", "{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
        TokenRow{"LargestLifetime", R"({"expires_in":18446744073709551615})", std::nullopt,
                 std::nullopt, 18446744073709551615ULL, std::nullopt, ""},
        TokenRow{"SequenceForm", R"(["a",null,5,null])", "a", std::nullopt, 5, std::nullopt, ""},
        TokenRow{"NegativeLifetime",
                 R"({"access_token":"a","expires_in":-1})",
                 {},
                 {},
                 {},
                 {},
                 "expires_in"},
        TokenRow{"FractionalLifetime",
                 R"({"access_token":"a","expires_in":1.5})",
                 {},
                 {},
                 {},
                 {},
                 "expires_in"},
        TokenRow{"LifetimeBeyond64Bits",
                 R"({"expires_in":18446744073709551616})",
                 {},
                 {},
                 {},
                 {},
                 "expires_in"},
        TokenRow{"QuotedLifetime", R"({"expires_in":"60"})", {}, {}, {}, {}, "expires_in"},
        TokenRow{"TokenAsNumber", R"({"access_token":7})", {}, {}, {}, {}, "access_token"},
        TokenRow{"MemberTwice",
                 R"({"access_token":"a","access_token":"b"})",
                 {},
                 {},
                 {},
                 {},
                 "duplicate field `access_token`"},
        TokenRow{"NotJson", "<html>", {}, {}, {}, {}, "parse error"},
        TokenRow{"TrailingText", R"({"access_token":"a"} x)", {}, {}, {}, {}, "parse error"},
        TokenRow{"Empty", "", {}, {}, {}, {}, "parse error"},
        TokenRow{"StringReply", R"("a")", {}, {}, {}, {}, "expected struct TokenResponse"},
        TokenRow{"ShortSequence",
                 R"(["a"])",
                 {},
                 {},
                 {},
                 {},
                 "invalid length 1, expected struct TokenResponse with 4 elements"}),
    [](const ::testing::TestParamInfo<TokenRow>& row) { return std::string(row.param.name); });

TEST(TokenResponseTest, MemberTwiceIsNamedOnlyWhenTheReaderKnowsIt) {
    // A known member given twice is named; a name of the service's own, given twice, is refused
    // without repeating it.
    EXPECT_EQ(parse_token_response(R"({"access_token":"a","expires_in":1,"expires_in":2})").error(),
              "duplicate field `expires_in`");
    EXPECT_EQ(
        parse_token_response(R"({"s3cr3t-n4me":1,"access_token":"a","s3cr3t-n4me":2})").error(),
        "duplicate field (an unknown member)");
    // The reader's own name wins when both kinds come twice.
    EXPECT_EQ(parse_token_response(R"({"x":1,"x":2,"error":"e","error":"f"})").error(),
              "duplicate field `error`");
}

TEST(TokenExpiryTest, LifetimeIsAddedAndCappedAtOneDay) {
    // expires_in seconds after now, 300 s when absent; a longer lifetime than a day counts as one
    // day, so a huge value never means "never expires".
    const auto now = Clock::now();
    const auto day = std::chrono::seconds(86400);
    EXPECT_EQ(token_expiry(now, 60), now + std::chrono::seconds(60));
    EXPECT_EQ(token_expiry(now, std::nullopt), now + std::chrono::seconds(300));
    EXPECT_EQ(token_expiry(now, 0), now);
    EXPECT_EQ(token_expiry(now, 86400), now + day);
    EXPECT_EQ(token_expiry(now, 86401), now + day);
    EXPECT_EQ(token_expiry(now, std::numeric_limits<std::uint64_t>::max()), now + day);
    EXPECT_EQ(
        token_expiry(now, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())),
        now + day);
    // Near the clock's end the expiry stays representable.
    const auto late = Clock::time_point::max() - std::chrono::seconds(10);
    EXPECT_EQ(token_expiry(late, 60), Clock::time_point::max());
}

class TokenExchangeTest : public ::testing::Test {
  protected:
    TokenExchangeTest() {
        client_.token_url = "https://idp.test/realms/f/protocol/openid-connect/token";
        client_.client_id = "station";
        client_.http = std::make_unique<FakeTransport>(fake_);
    }
    std::shared_ptr<FakeExchanges> fake_ = std::make_shared<FakeExchanges>();
    VopaClient client_;
    CapturedLog log_;
};

TEST_F(TokenExchangeTest, LoginStoresTokenAndEmptiesRefreshToken) {
    // A 2xx reply with a token, no refresh token and expires_in 60 sets all three; the form is the
    // password grant.
    client_.refresh_token = "old";
    fake_->answer(200, R"({"access_token":"tok","expires_in":60})");
    const auto before = Clock::now();
    ASSERT_TRUE(iam_login(client_).has_value());
    EXPECT_EQ(client_.access_token, "tok");
    EXPECT_EQ(client_.refresh_token, "");
    EXPECT_GE(client_.expires_at, before + std::chrono::seconds(60));
    EXPECT_LE(client_.expires_at, Clock::now() + std::chrono::seconds(60));
    const auto sent = fake_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, client_.token_url);
    EXPECT_EQ(sent[0].method, HttpMethod::Post);
    EXPECT_TRUE(sent[0].headers.empty());  // no token header on the token endpoint
    EXPECT_EQ(*form_field(sent[0], "grant_type"), "password");
    EXPECT_EQ(*form_field(sent[0], "client_id"), "station");
    EXPECT_EQ(*form_field(sent[0], "username"), "");
    EXPECT_EQ(*form_field(sent[0], "password"), "");
}

struct LoginFailure {
    const char* name;
    std::optional<std::uint16_t> status;  // nullopt: no response
    std::string body;
    std::string text;  // exact, or prefix when it ends in '*'
};

void PrintTo(const LoginFailure& row, std::ostream* os) {
    *os << row.name;
}

class LoginFailureTest : public TokenExchangeTest,
                         public ::testing::WithParamInterface<LoginFailure> {};

TEST_P(LoginFailureTest, FailsWithItsTextAndKeepsTheOldToken) {
    const auto& row = GetParam();
    client_.access_token = "kept";
    if (row.status) {
        fake_->answer(*row.status, row.body);
    } else {
        fake_->fail(row.body);
    }
    const auto result = iam_login(client_);
    ASSERT_FALSE(result.has_value());
    if (row.text.ends_with('*')) {
        EXPECT_THAT(result.error(), StartsWith(row.text.substr(0, row.text.size() - 1)));
    } else {
        EXPECT_EQ(result.error(), row.text);
    }
    EXPECT_EQ(client_.access_token, "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginFailureTest,
    ::testing::Values(LoginFailure{"NoResponse", std::nullopt, "Connection refused",
                                   "IAM request failed: Connection refused"},
                      LoginFailure{"ForbiddenEmptyBody", 403, "", "IAM auth failed (HTTP 403): "},
                      LoginFailure{"RefusedWithBody", 401, R"({"error":"invalid_grant"})",
                                   R"(IAM auth failed (HTTP 401): {"error":"invalid_grant"})"},
                      LoginFailure{"NotJson", 200, "<html>", "IAM response parse: *"},
                      LoginFailure{"OnlyError", 200, R"({"error":"invalid_client"})",
                                   "IAM returned no access_token: invalid_client"},
                      LoginFailure{"EmptyObject", 200, "{}", "IAM returned no access_token: "},
                      LoginFailure{"EmptyToken", 200, R"({"access_token":"","error":"x"})",
                                   "IAM returned no access_token: x"},
                      // The error page is repeated only in part: 256 bytes, then the mark.
                      LoginFailure{"LongErrorPage", 401, std::string(300, 'e'),
                                   "IAM auth failed (HTTP 401): " + std::string(256, 'e') +
                                       "\u2026 [cut, 300 bytes in all]"},
                      // A token that is not UTF-8 is refused, not altered.
                      LoginFailure{"TokenNotUtf8", 200,
                                   "{\"access_token\":\"ab\xFF\xFE"
                                   "cd\"}",
                                   "IAM response parse: parse error at line 1, column 20: syntax "
                                   "error while parsing value - invalid string: ill-formed UTF-8 "
                                   "byte"}),
    [](const ::testing::TestParamInfo<LoginFailure>& row) { return std::string(row.param.name); });

TEST_F(TokenExchangeTest, RefreshWithoutRefreshTokenIsALoginWithoutEvent) {
    // An empty refresh token turns the refresh into the password grant, with no WARN.
    fake_->answer(200, R"({"access_token":"tok","refresh_token":"r"})");
    ASSERT_TRUE(iam_refresh(client_).has_value());
    EXPECT_EQ(*form_field(fake_->sent().at(0), "grant_type"), "password");
    EXPECT_TRUE(log_.messages(Level::Warn).empty());
}

TEST_F(TokenExchangeTest, RefusedRefreshWarnsAndLogsIn) {
    // A refresh answered 401 logs one WARN with 401, then the password grant decides the result.
    client_.refresh_token = "r1";
    fake_->answer(401, R"({"error":"invalid_grant"})");
    fake_->answer(200, R"({"access_token":"fresh","refresh_token":"r2","expires_in":30})");
    ASSERT_TRUE(iam_refresh(client_).has_value());
    const auto sent = fake_->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(*form_field(sent[0], "grant_type"), "refresh_token");
    EXPECT_EQ(*form_field(sent[0], "refresh_token"), "r1");
    EXPECT_EQ(*form_field(sent[0], "client_id"), "station");
    EXPECT_EQ(*form_field(sent[1], "grant_type"), "password");
    EXPECT_EQ(log_.messages(Level::Warn),
              std::vector<std::string>{"token refresh failed (HTTP 401), re-authenticating"});
    EXPECT_EQ(client_.access_token, "fresh");
}

TEST_F(TokenExchangeTest, RefusedRefreshWithFailingLoginFailsWithTheLoginText) {
    // The refresh's result is the login's, here its failure.
    client_.refresh_token = "r1";
    fake_->answer(400, "");
    fake_->answer(401, "denied");
    EXPECT_EQ(iam_refresh(client_).error(), "IAM auth failed (HTTP 401): denied");
}

TEST_F(TokenExchangeTest, RefreshAnsweredWithoutAccessTokenFallsBackToLogin) {
    // A 2xx refresh without access_token, or with an empty one, must not keep the stale token as
    // if it had succeeded.
    for (const std::string body : {R"({"refresh_token":"r2"})", R"({"access_token":""})"}) {
        SCOPED_TRACE(body);
        log_.clear();
        client_.access_token = "stale";
        client_.refresh_token = "r1";
        client_.expires_at = Clock::now() - std::chrono::seconds(1);
        fake_->answer(200, body);
        fake_->answer(200, R"({"access_token":"fresh","expires_in":60})");
        ASSERT_TRUE(iam_refresh(client_).has_value());
        EXPECT_EQ(client_.access_token, "fresh");
        EXPECT_GT(client_.expires_at, Clock::now());
        EXPECT_EQ(*form_field(fake_->sent().back(), "grant_type"), "password");
        EXPECT_EQ(log_.messages(Level::Warn).size(), 1u);
    }
}

constexpr std::string_view kSecretToken = "Qm9vN2x5S1pXeTR0dXJrZw.c2lnbmF0dXJlLXBhcnQ";

struct BrokenReply {
    const char* name;
    std::string body;
};

void PrintTo(const BrokenReply& row, std::ostream* os) {
    *os << row.name;
}

class BrokenTokenReplyTest : public TokenExchangeTest,
                             public ::testing::WithParamInterface<BrokenReply> {};

TEST_P(BrokenTokenReplyTest, ParseErrorGivesThePositionButNoPartOfTheToken) {
    // A reply cut or broken inside the token fails with the reader's position and kind of fault;
    // neither the error texts nor any log line hold 6 characters of the token in a row.
    fake_->answer(200, GetParam().body);
    const auto login = iam_login(client_);
    client_.refresh_token = "r1";
    fake_->answer(200, GetParam().body);
    const auto refresh = iam_refresh(client_);
    ASSERT_FALSE(login.has_value());
    ASSERT_FALSE(refresh.has_value());
    EXPECT_THAT(login.error(), StartsWith("IAM response parse: parse error at line 1, column "));
    EXPECT_THAT(refresh.error(), StartsWith("IAM refresh parse: parse error at line 1, column "));
    std::vector<std::string> texts = {login.error(), refresh.error()};
    for (const auto& event : log_.events()) {
        texts.push_back(event.message);
    }
    EXPECT_EQ(leaked_run(texts, kSecretToken, 6), "") << login.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenTokenReplyTest,
    ::testing::Values(BrokenReply{"CutInsideTheToken", R"({"expires_in":60,"access_token":")" +
                                                           std::string(kSecretToken)},
                      BrokenReply{"BadEscapeInsideTheToken",
                                  R"({"access_token":")" + std::string(kSecretToken.substr(0, 30)) +
                                      "\\q" + std::string(kSecretToken.substr(30)) + "\"}"},
                      BrokenReply{"ControlCharacterInsideTheToken",
                                  R"({"access_token":")" + std::string(kSecretToken.substr(0, 30)) +
                                      "\x01" + std::string(kSecretToken.substr(30)) + "\"}"},
                      BrokenReply{
                          "CutInsideTheRefreshToken",
                          R"({"access_token":"a","refresh_token":")" + std::string(kSecretToken)}),
    [](const ::testing::TestParamInfo<BrokenReply>& row) { return std::string(row.param.name); });

TEST_F(TokenExchangeTest, RefreshedTokenThatIsNotUtf8IsRefusedAndTheOldOneKept) {
    // The refresh reads the reply's bytes as they came: a token with bytes that are not UTF-8 is
    // refused instead of being stored with replacement characters.
    client_.access_token = "old";
    client_.refresh_token = "r1";
    fake_->answer(200, "{\"access_token\":\"new\x80\",\"refresh_token\":\"r2\"}");
    EXPECT_THAT(iam_refresh(client_).error(),
                StartsWith("IAM refresh parse: parse error at line 1, column "));
    EXPECT_EQ(client_.access_token, "old");
    EXPECT_EQ(client_.refresh_token, "r1");
}

TEST_F(TokenExchangeTest, TokensAreStoredByteForByteAsReceived) {
    // Non-ASCII UTF-8 and escaped characters come through as the reply gives them, for the login
    // and for the refresh.
    fake_->answer(200,
                  "{\"access_token\":\"t\xC3\xA9\\u00e9\\/\xF0\x9F\x94\x91\","
                  "\"refresh_token\":\"r\xE2\x82\xAC\"}");
    ASSERT_TRUE(iam_login(client_).has_value());
    EXPECT_EQ(client_.access_token, "t\xC3\xA9\xC3\xA9/\xF0\x9F\x94\x91");
    EXPECT_EQ(client_.refresh_token, "r\xE2\x82\xAC");
    fake_->answer(200, "{\"access_token\":\"\xE6\x97\xA5\"}");
    ASSERT_TRUE(iam_refresh(client_).has_value());
    EXPECT_EQ(*form_field(fake_->sent().at(1), "refresh_token"), "r\xE2\x82\xAC");
    EXPECT_EQ(client_.access_token, "\xE6\x97\xA5");
}

TEST_F(TokenExchangeTest, RefreshWithoutNewRefreshTokenKeepsTheOld) {
    // A refresh reply without refresh_token keeps the old one and sets the new expiry.
    client_.refresh_token = "r1";
    fake_->answer(200, R"({"access_token":"a2"})");
    const auto before = Clock::now();
    ASSERT_TRUE(iam_refresh(client_).has_value());
    EXPECT_EQ(client_.access_token, "a2");
    EXPECT_EQ(client_.refresh_token, "r1");
    EXPECT_GE(client_.expires_at, before + std::chrono::seconds(300));
}

TEST_F(TokenExchangeTest, RefreshTransportFailureDoesNotLogIn) {
    // No response to the refresh: "IAM refresh failed: {}" and no second exchange.
    client_.refresh_token = "r1";
    fake_->fail("Operation timed out");
    EXPECT_EQ(iam_refresh(client_).error(), "IAM refresh failed: Operation timed out");
    EXPECT_EQ(fake_->count(), 1u);
}

TEST_F(TokenExchangeTest, UnreadableRefreshReplyFails) {
    // A 2xx refresh body that is not a token reply: "IAM refresh parse: {}".
    client_.refresh_token = "r1";
    fake_->answer(200, R"({"access_token":1})");
    EXPECT_THAT(iam_refresh(client_).error(), StartsWith("IAM refresh parse: "));
}

// The refresher with a short interval, on a fake transport.
class RefresherTest : public ::testing::Test {
  protected:
    std::shared_ptr<LockedVopaClient> make_client(Clock::time_point expires_at) {
        VopaClient client;
        client.token_url = "https://idp.test/token";
        client.client_id = "station";
        client.access_token = "a1";
        client.refresh_token = "r1";
        client.expires_at = expires_at;
        client.http = std::make_unique<FakeTransport>(fake_);
        return std::make_shared<LockedVopaClient>(std::move(client));
    }
    template <typename Pred>
    static bool eventually(Pred pred) {
        // Up to 20 s: a loaded machine (or Wine) may take long to schedule the refresher.
        for (int i = 0; i < 2000; ++i) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }
    std::shared_ptr<FakeExchanges> fake_ = std::make_shared<FakeExchanges>();
};

TEST_F(RefresherTest, RenewsAnExpiredTokenAtItsWakeUp) {
    // An expired token is refreshed by the refresher without any request asking for it.
    fake_->answer(200, R"({"access_token":"a2","expires_in":60})");
    auto connection =
        VopaConnection::start(make_client(Clock::now()), std::chrono::milliseconds(20));
    ASSERT_TRUE(eventually([&] { return fake_->count() == 1; }));
    ASSERT_TRUE(eventually([&] {
        auto guard = connection.client->lock();
        return guard && (*guard)->access_token == "a2";
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fake_->count(), 1u);  // valid again: no further exchange
}

TEST_F(RefresherTest, EndsWhenTheLastHandleIsReleased) {
    // Releasing one of two handles keeps the refresher; releasing the last stops it at its next
    // wake-up.
    std::weak_ptr<LockedVopaClient> watched;
    std::shared_ptr<std::atomic<bool>> stop;
    {
        auto first = VopaConnection::start(make_client(Clock::now() + std::chrono::hours(1)),
                                           std::chrono::milliseconds(20));
        watched = first.client;
        stop = first.refresher_stop;
        {
            const VopaConnection copy = first;  // NOLINT: a second handle on purpose
            EXPECT_EQ(copy.client, first.client);
        }
        EXPECT_FALSE(stop->load());
    }
    EXPECT_TRUE(stop->load());
    // The refresher held the last reference to the client: its end releases it.
    EXPECT_TRUE(eventually([&] { return watched.expired(); }));
}

TEST_F(RefresherTest, ReleasingTheLastHandleWaitsForTheRefresherToEnd) {
    // The refresher sleeps an hour between checks; releasing the last handle wakes it and waits
    // for its end, so when the release returns the refresher has let go of the client.
    std::weak_ptr<LockedVopaClient> watched;
    {
        auto only = VopaConnection::start(make_client(Clock::now() + std::chrono::hours(1)),
                                          std::chrono::hours(1));
        watched = only.client;
    }
    EXPECT_TRUE(watched.expired());
}

TEST(LockedVopaClientTest, HolderLeftByExceptionMarksTheClientFailed) {
    // A holder that leaves by an exception marks the client; later locks report it, requests say
    // "lock: {}".
    VopaClient plain;
    plain.access_token = "a";
    plain.expires_at = Clock::now() + std::chrono::hours(1);
    LockedVopaClient shared(std::move(plain));
    try {
        auto guard = shared.lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("job failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(shared.lock().has_value());
    EXPECT_THAT(request_seed(shared).error(), StartsWith("lock: "));
}

}  // namespace
}  // namespace pn::station
