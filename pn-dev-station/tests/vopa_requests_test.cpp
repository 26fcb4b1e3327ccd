#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pn/bytes/codec.hpp"
#include "pn/station/vopa_client.hpp"
#include "support/keyservice_fake.hpp"
#include "support/keyservice_logs.hpp"
#include "support/secret_runs.hpp"

namespace pn::station {
namespace {

using pn::log::Level;
using testing::CapturedLog;
using ::testing::Contains;
using testing::FakeExchanges;
using testing::FakeTransport;
using testing::form_field;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kUuid = "123e4567-e89b-12d3-a456-426614174000";

class VopaRequestTest : public ::testing::Test {
  protected:
    VopaRequestTest() {
        VopaClient client;
        client.base_url = "https://vopa.test/vopa";
        client.token_url = "https://idp.test/token";
        client.client_id = "station";
        client.access_token = "tok";
        client.refresh_token = "ref";
        client.expires_at = Clock::now() + std::chrono::hours(1);
        client.http = std::make_unique<FakeTransport>(fake_);
        shared_ = std::make_unique<LockedVopaClient>(std::move(client));
    }
    void set(const std::function<void(VopaClient&)>& change) {
        auto guard = shared_->lock();
        change(**guard);
    }
    std::shared_ptr<FakeExchanges> fake_ = std::make_shared<FakeExchanges>();
    std::unique_ptr<LockedVopaClient> shared_;
    CapturedLog log_;
};

TEST_F(VopaRequestTest, SeedRequestCarriesTheTokenAndAnEmptyForm) {
    // POST {base}/seeds, token header as stored, no form fields; the answer's two members come
    // back.
    fake_->answer(200, R"({"seed":"c2VlZA==","seedUUID":"u-1","other":[1]})");
    const auto seed = request_seed(*shared_);
    ASSERT_TRUE(seed.has_value()) << seed.error();
    EXPECT_EQ(seed->seed, "c2VlZA==");
    EXPECT_EQ(seed->seed_uuid, "u-1");
    const auto sent = fake_->sent().at(0);
    EXPECT_EQ(sent.url, "https://vopa.test/vopa/seeds");
    EXPECT_EQ(sent.method, HttpMethod::Post);
    EXPECT_TRUE(sent.form.empty());
    ASSERT_EQ(sent.headers.size(), 1u);
    EXPECT_EQ(sent.headers[0].first, "x-corvane-token");
    EXPECT_EQ(sent.headers[0].second, "tok");
}

struct SeedRow {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string result;  // "ok:<seed>|<uuid>" or the exact error, or its prefix ending in '*'
};

void PrintTo(const SeedRow& row, std::ostream* os) {
    *os << row.name;
}

class SeedAnswerTest : public VopaRequestTest, public ::testing::WithParamInterface<SeedRow> {};

TEST_P(SeedAnswerTest, IsReadOrReported) {
    const auto& row = GetParam();
    fake_->answer(row.status, row.body);
    const auto seed = request_seed(*shared_);
    if (row.result.starts_with("ok:")) {
        ASSERT_TRUE(seed.has_value()) << seed.error();
        EXPECT_EQ("ok:" + seed->seed + "|" + seed->seed_uuid, row.result);
        return;
    }
    ASSERT_FALSE(seed.has_value());
    if (row.result.ends_with('*')) {
        EXPECT_THAT(seed.error(), StartsWith(row.result.substr(0, row.result.size() - 1)));
    } else {
        EXPECT_EQ(seed.error(), row.result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedAnswerTest,
    ::testing::Values(
        SeedRow{"EmptySeedUuidAccepted", 200, R"({"seed":"s","seedUUID":""})", "ok:s|"},
        SeedRow{"NameTwiceKeepsLast", 200, R"({"seed":"a","seed":"b","seedUUID":"u"})", "ok:b|u"},
        SeedRow{"SeedAsNumber", 200, R"({"seed":5,"seedUUID":"u"})",
                "HTTP 200: malformed 2xx response: seed response contained no seed"},
        SeedRow{"SeedEmpty", 200, R"({"seed":"","seedUUID":"u"})",
                "HTTP 200: malformed 2xx response: seed response contained an empty seed"},
        SeedRow{"NoSeedUuid", 200, R"({"seed":"s"})",
                "HTTP 200: malformed 2xx response: seed response contained no seedUUID"},
        SeedRow{
            "Array", 200, "[]",
            "HTTP 200: malformed 2xx response: seed response: invalid type: array, expected a map"},
        SeedRow{
            "Null", 200, "null",
            "HTTP 200: malformed 2xx response: seed response: invalid type: null, expected a map"},
        SeedRow{"EmptyBody", 200, "", "HTTP 200: malformed 2xx response: seed response: *"},
        SeedRow{"Cut", 200, R"({"seed":"s)", "HTTP 200: malformed 2xx response: seed response: *"},
        SeedRow{"ServerError", 500, "boom", "HTTP 500: boom"},
        SeedRow{"Unauthorized", 401, "", "HTTP 401: "}),
    [](const ::testing::TestParamInfo<SeedRow>& row) { return std::string(row.param.name); });

TEST_F(VopaRequestTest, SeedAnswerCutInsideTheSeedQuotesNoPartOfIt) {
    // A seed answer cut or broken inside the seed fails with the reader's position and kind of
    // fault; neither the text nor any log line holds 6 characters of the seed in a row.
    const std::string seed = "MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmY=";
    for (const std::string& body :
         {R"({"seedUUID":"u","seed":")" + seed, R"({"seed":")" + seed.substr(0, 20) + "\\u12" +
                                                    seed.substr(20) + R"(","seedUUID":"u"})"}) {
        SCOPED_TRACE(body);
        fake_->answer(200, body);
        const auto answer = request_seed(*shared_);
        ASSERT_FALSE(answer.has_value());
        EXPECT_THAT(answer.error(), StartsWith("HTTP 200: malformed 2xx response: seed response: "
                                               "parse error at line 1, column "));
        std::vector<std::string> texts = {answer.error()};
        for (const auto& event : log_.events()) {
            texts.push_back(event.message);
        }
        EXPECT_EQ(testing::leaked_run(texts, seed, 6), "") << answer.error();
    }
}

TEST_F(VopaRequestTest, NoResponseIsStatusZero) {
    // A transport failure becomes "HTTP 0: {}" with the client's text.
    fake_->fail("Operation timed out after 5000 milliseconds with 0 bytes received");
    EXPECT_EQ(request_seed(*shared_).error(),
              "HTTP 0: Operation timed out after 5000 milliseconds with 0 bytes received");
}

TEST_F(VopaRequestTest, WithoutTokenNothingIsSent) {
    // An empty access token: "not authenticated", before any exchange.
    set([](VopaClient& c) { c.access_token.clear(); });
    EXPECT_EQ(request_seed(*shared_).error(), "not authenticated");
    EXPECT_EQ(generate_container(*shared_, "0x0900", "u", "", "").error(), "not authenticated");
    EXPECT_EQ(fake_->count(), 0u);
}

TEST_F(VopaRequestTest, TokenThatIsNoHeaderValueIsNotSent) {
    // A token with a control character cannot go into a header: status 0, nothing sent.
    set([](VopaClient& c) { c.access_token = "tok\r\nx-evil: 1"; });
    EXPECT_THAT(request_seed(*shared_).error(),
                StartsWith("HTTP 0: invalid value for header x-corvane-token"));
    EXPECT_EQ(fake_->count(), 0u);
}

TEST_F(VopaRequestTest, ExpiredTokenIsRefreshedFirstUnderTheSameLock) {
    // An expired token: the refresh grant goes first, then the request with the new token.
    set([](VopaClient& c) { c.expires_at = Clock::now(); });
    fake_->answer(200, R"({"access_token":"tok2","expires_in":60})");
    fake_->answer(200, R"({"seed":"s","seedUUID":"u"})");
    ASSERT_TRUE(request_seed(*shared_).has_value());
    const auto sent = fake_->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(*form_field(sent[0], "grant_type"), "refresh_token");
    EXPECT_EQ(sent[1].headers.at(0).second, "tok2");
}

TEST_F(VopaRequestTest, TokenRefusedWith401IsRenewedBeforeTheNextRequest) {
    // The service no longer knows the token: that request fails with its 401, and the next one
    // renews the token first instead of failing until the token's lifetime has run out.
    fake_->answer(401, "unknown access token");
    EXPECT_EQ(request_seed(*shared_).error(), "HTTP 401: unknown access token");
    fake_->answer(200, R"({"access_token":"fresh","refresh_token":"r2","expires_in":300})");
    fake_->answer(200, R"({"seed":"c2VlZA==","seedUUID":"u-1"})");
    ASSERT_TRUE(request_seed(*shared_).has_value());
    const auto sent = fake_->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].url, "https://idp.test/token");
    EXPECT_EQ(sent[2].url, "https://vopa.test/vopa/seeds");
}

TEST_F(VopaRequestTest, FailedRefreshEndsTheRequest) {
    // A refused refresh that falls back to a failing login ends with "token refresh: {}" and the
    // login's text.
    set([](VopaClient& c) { c.expires_at = Clock::now() - std::chrono::seconds(5); });
    fake_->answer(401, "");
    fake_->answer(401, "bad client");
    EXPECT_EQ(generate_container(*shared_, "0x0900", "u", "", "").error(),
              "token refresh: IAM auth failed (HTTP 401): bad client");
    EXPECT_EQ(fake_->count(), 2u);
}

TEST_F(VopaRequestTest, ContainerRequestWithoutSerialAndExtraSendsTwoFields) {
    // Empty serial and extra are left out of the form; the DEBUG event shows '<absent>' and 0.
    fake_->answer(200, "BODY",
                  {{"content-type", "application/octet-stream"}, {"containeruuid", kUuid}});
    const auto container = generate_container(*shared_, "0x0900", "seed-u", "", "");
    ASSERT_TRUE(container.has_value()) << container.error();
    const auto sent = fake_->sent().at(0);
    EXPECT_EQ(sent.url, "https://vopa.test/vopa/cryptoContainers");
    EXPECT_EQ(sent.form, (HttpRequest::Form{{"typeID", "0x0900"}, {"seedUUID", "seed-u"}}));
    EXPECT_TRUE(
        log_.has(Level::Debug,
                 "POST https://vopa.test/vopa/cryptoContainers: typeID=0x0900, seedUUID=seed-u, "
                 "productSerial='<absent>', extra_len=0"));
    EXPECT_EQ(container->container_uuid, kUuid);
    EXPECT_EQ(container->container_cid, "");
    EXPECT_EQ(std::string(container->body.begin(), container->body.end()), "BODY");
}

TEST_F(VopaRequestTest, ContainerRequestSendsSerialAndExtra) {
    // Serial and extra are sent when given; the DEBUG event counts the extra's bytes.
    fake_->answer(200, "");
    ASSERT_TRUE(generate_container(*shared_, "0x0900", "", "PN-01", R"({"a":"b"})").has_value());
    const auto sent = fake_->sent().at(0);
    EXPECT_EQ(*form_field(sent, "seedUUID"), "");
    EXPECT_EQ(*form_field(sent, "productSerial"), "PN-01");
    EXPECT_EQ(*form_field(sent, "extra"), R"({"a":"b"})");
    EXPECT_THAT(log_.messages(Level::Debug),
                Contains(HasSubstr("productSerial='PN-01', extra_len=9")));
}

struct HeaderRow {
    const char* name;
    std::vector<HttpHeader> headers;
    std::string uuid;
    std::string cid;
};

void PrintTo(const HeaderRow& row, std::ostream* os) {
    *os << row.name;
}

class ContainerHeaderTest : public VopaRequestTest,
                            public ::testing::WithParamInterface<HeaderRow> {};

TEST_P(ContainerHeaderTest, IdentifiersComeFromTheHeaders) {
    fake_->answer(200, "x", GetParam().headers);
    const auto container = generate_container(*shared_, "0x0900", "u", "", "");
    ASSERT_TRUE(container.has_value());
    EXPECT_EQ(container->container_uuid, GetParam().uuid);
    EXPECT_EQ(container->container_cid, GetParam().cid);
    EXPECT_TRUE(log_.has(Level::Info, "container UUID: '" + GetParam().uuid + "'"));
    EXPECT_TRUE(log_.has(Level::Info, "container CID: '" + GetParam().cid + "'"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerHeaderTest,
    ::testing::Values(
        HeaderRow{"First",
                  {{"containeruuid", "A"},
                   {"cryptodatacontaineruuid", "B"},
                   {"cryptodatacontainerid", "C"}},
                  "A",
                  "C"},
        HeaderRow{"NameInAnyCase", {{"ContainerUUID", "A"}, {"CryptoContainerID", "D"}}, "A", "D"},
        HeaderRow{
            "SecondName", {{"cryptodatacontaineruuid", "B"}, {"cryptocontainerid", "D"}}, "B", "D"},
        HeaderRow{"NonAsciiValue",
                  {{"containeruuid", "a\x80z"}, {"cryptodatacontaineruuid", "B"}},
                  "",
                  ""},
        HeaderRow{"None", {{"content-type", "application/octet-stream"}}, "", ""}),
    [](const ::testing::TestParamInfo<HeaderRow>& row) { return std::string(row.param.name); });

TEST_F(VopaRequestTest, ErrorAnswerStillLogsStatusHeadersAndIdentifiers) {
    // A 500 container answer logs status, every header ("?" for a non-printable value) and both
    // ids, then fails.
    fake_->answer(500, "service down",
                  {{"x-a", "1"}, {"x-b", "caf\xC3\xA9"}, {"containeruuid", "U"}});
    EXPECT_EQ(generate_container(*shared_, "0x0900", "u", "", "").error(),
              "HTTP 500: service down");
    const auto debug = log_.messages(Level::Debug);
    EXPECT_THAT(debug, Contains("generate_container response status: 500"));
    EXPECT_THAT(debug, Contains("  header: x-a: 1"));
    EXPECT_THAT(debug, Contains("  header: x-b: ?"));
    EXPECT_TRUE(log_.has(Level::Info, "container UUID: 'U'"));
    EXPECT_TRUE(log_.has(Level::Info, "container CID: ''"));
}

// A body that did not come whole, on each exchange whose body is read: stopped at the cap, or
// broken off after the headers (here a reset). The operation's own prefix, then what stopped the
// body where a reader's text would stand.
enum class OverCapCall : std::uint8_t { Seed, Container, Refresh, Login };

struct OverCapRow {
    const char* name;
    OverCapCall call;
    std::uint16_t status;
    std::string prefix;  // the error text up to what stopped the body
};

void PrintTo(const OverCapRow& row, std::ostream* os) {
    *os << row.name;
}

class BodyOverTheCapTest : public VopaRequestTest,
                           public ::testing::WithParamInterface<OverCapRow> {
  protected:
    // Makes the row's call, whose one exchange has been answered; its error text.
    std::string error_of_the_call() {
        const auto& row = GetParam();
        if (row.call == OverCapCall::Refresh || row.call == OverCapCall::Login) {
            // The request renews its token first, and that exchange is the one answered.
            set([&row](VopaClient& c) {
                c.expires_at = Clock::now();
                c.refresh_token = row.call == OverCapCall::Refresh ? "ref" : "";
            });
        }
        if (row.call == OverCapCall::Container) {
            const auto container = generate_container(*shared_, "0x0900", "u", "", "");
            if (container.has_value()) {
                ADD_FAILURE() << "the body that did not come went on to the parser";
                return {};
            }
            return container.error();
        }
        const auto seed = request_seed(*shared_);
        if (seed.has_value()) {
            ADD_FAILURE() << "a seed without a body";
            return {};
        }
        return seed.error();
    }
};

TEST_P(BodyOverTheCapTest, FailsWithTheCapsText) {
    fake_->answer_over_cap(GetParam().status);
    EXPECT_EQ(error_of_the_call(), GetParam().prefix + std::string(kBodyTooLargeText));
    EXPECT_EQ(fake_->count(), 1u) << "nothing may follow the stopped answer";
}

constexpr std::string_view kResetText = "Recv failure: Connection reset by peer";

TEST_P(BodyOverTheCapTest, BrokenOffAfterTheHeadersFailsWithTheTransfersText) {
    fake_->answer_broken_off(GetParam().status, std::string(kResetText));
    EXPECT_EQ(error_of_the_call(), GetParam().prefix + std::string(kResetText));
    EXPECT_EQ(fake_->count(), 1u) << "nothing may follow the broken answer";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyOverTheCapTest,
    ::testing::Values(
        OverCapRow{"Seed", OverCapCall::Seed, 200,
                   "HTTP 200: malformed 2xx response: seed response: "},
        OverCapRow{"Container", OverCapCall::Container, 201, "HTTP 200: malformed 2xx response: "},
        OverCapRow{"ContainerErrorPage", OverCapCall::Container, 503, "HTTP 503: "},
        OverCapRow{"Refresh", OverCapCall::Refresh, 200, "token refresh: IAM refresh parse: "},
        OverCapRow{"Login", OverCapCall::Login, 200, "token refresh: IAM response parse: "},
        OverCapRow{"LoginErrorPage", OverCapCall::Login, 401,
                   "token refresh: IAM auth failed (HTTP 401): "}),
    [](const ::testing::TestParamInfo<OverCapRow>& row) { return std::string(row.param.name); });

TEST_F(VopaRequestTest, UsageReportIsAPutWithStatusAndSerial) {
    // PUT {base}/cryptoContainers/{uuid} with status=success and productSerial even when empty;
    // a 204 without body is a success and is logged with "<empty>".
    fake_->answer(204, "");
    ASSERT_TRUE(report_usage(*shared_, kUuid, "").has_value());
    const auto sent = fake_->sent().at(0);
    EXPECT_EQ(sent.method, HttpMethod::Put);
    EXPECT_EQ(sent.url, std::string("https://vopa.test/vopa/cryptoContainers/") + kUuid);
    EXPECT_EQ(*form_field(sent, "status"), "success");
    EXPECT_EQ(*form_field(sent, "productSerial"), "");
    EXPECT_EQ(sent.headers.at(0).second, "tok");
    EXPECT_TRUE(log_.has(Level::Info, "Report Usage response: HTTP 204, body: <empty>"));
    EXPECT_TRUE(log_.has(Level::Debug, std::string("PUT https://vopa.test/vopa/cryptoContainers/") +
                                           kUuid + ": status='success', productSerial=''"));
}

TEST_F(VopaRequestTest, RefusedUsageReportFailsWithStatusAndBody) {
    // A non-2xx answer: "HTTP {}: {}" with the body, which is logged too.
    fake_->answer(409, "already reported");
    EXPECT_EQ(report_usage(*shared_, kUuid, "PN-1").error(), "HTTP 409: already reported");
    EXPECT_TRUE(log_.has(Level::Info, "Report Usage response: HTTP 409, body: already reported"));
}

TEST_F(VopaRequestTest, LongErrorPagesAreRepeatedOnlyInPart) {
    // Each request's error text, and the usage report's log line, hold the first 256 bytes of a
    // long error body and the mark; the rest of the page goes nowhere.
    const std::string page = "<html>" + std::string(5000, 'x') + "TAIL</html>";
    const std::string shown = page.substr(0, 256) + "\u2026 [cut, 5017 bytes in all]";
    fake_->answer(503, page);
    EXPECT_EQ(request_seed(*shared_).error(), "HTTP 503: " + shown);
    fake_->answer(503, page);
    EXPECT_EQ(generate_container(*shared_, "0x0900", "u", "", "").error(), "HTTP 503: " + shown);
    fake_->answer(503, page);
    EXPECT_EQ(report_usage(*shared_, kUuid, "PN-1").error(), "HTTP 503: " + shown);
    EXPECT_TRUE(log_.has(Level::Info, "Report Usage response: HTTP 503, body: " + shown));
    for (const auto& event : log_.events()) {
        EXPECT_THAT(event.message, ::testing::Not(HasSubstr("TAIL")));
    }
}

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

struct ExcerptRow {
    const char* name;
    std::string body;
    std::string shown;
};

void PrintTo(const ExcerptRow& row, std::ostream* os) {
    *os << row.name;
}

class BodyExcerptTest : public ::testing::TestWithParam<ExcerptRow> {};

TEST_P(BodyExcerptTest, CutsBetweenCharactersAndMarksTheCut) {
    const auto& body = GetParam().body;
    EXPECT_EQ(body_excerpt(pn::bytes::Bytes(body.begin(), body.end())), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyExcerptTest,
    ::testing::Values(ExcerptRow{"Empty", "", ""},
                      ExcerptRow{"FitsWhole", std::string(256, 'a'), std::string(256, 'a')},
                      ExcerptRow{"OneByteOver", std::string(257, 'a'),
                                 std::string(256, 'a') + "\u2026 [cut, 257 bytes in all]"},
                      // Byte 256 is the second of a two-byte character: the character goes.
                      ExcerptRow{"CutInsideACharacter", "a" + repeat("\xC3\xA9", 200),
                                 "a" + repeat("\xC3\xA9", 127) + "\u2026 [cut, 401 bytes in all]"},
                      // Invalid bytes are shown as U+FFFD (3 bytes each) before the cut.
                      ExcerptRow{"InvalidBytes", std::string(100, '\xFF'),
                                 repeat("\xEF\xBF\xBD", 85) + "\u2026 [cut, 100 bytes in all]"}),
    [](const ::testing::TestParamInfo<ExcerptRow>& row) { return std::string(row.param.name); });

class UsageUuidTest : public VopaRequestTest,
                      public ::testing::WithParamInterface<std::pair<const char*, std::string>> {};

TEST_P(UsageUuidTest, AnythingButAPlainUuidIsNotSent) {
    // The UUID comes from a response header and would become the path: only a plain UUID is sent.
    const auto result = report_usage(*shared_, GetParam().second, "PN-1");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              GetParam().second.empty()
                  ? "no container UUID to report"
                  : "invalid container UUID (not a plain UUID): usage report not sent");
    EXPECT_EQ(fake_->count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageUuidTest,
    ::testing::Values(std::pair{"Empty", std::string()},
                      std::pair{"DotDot", std::string("../seeds")},
                      std::pair{"Query", std::string("123e4567-e89b-12d3-a456-426614174000?x=1")},
                      std::pair{"Slash", std::string("123e4567/e89b-12d3-a456-426614174000")},
                      std::pair{"NotHex", std::string("123e4567-e89b-12d3-a456-42661417400g")},
                      std::pair{"Encoded", std::string("123e4567-e89b-12d3-a456-4266141740%2")},
                      std::pair{"Braced", std::string("{123e4567-e89b-12d3-a456-426614174000}")}),
    [](const ::testing::TestParamInfo<std::pair<const char*, std::string>>& row) {
        return std::string(row.param.first);
    });

TEST(PlainUuidTest, AcceptsBothCases) {
    EXPECT_TRUE(is_plain_uuid("123E4567-E89B-12D3-A456-426614174000"));
    EXPECT_TRUE(is_plain_uuid(kUuid));
}

struct LossyRow {
    const char* name;
    std::string bytes;
    std::string text;  // from Python's bytes.decode("utf-8", "replace")
};

void PrintTo(const LossyRow& row, std::ostream* os) {
    *os << row.name;
}

class Utf8LossyTest : public ::testing::TestWithParam<LossyRow> {};

TEST_P(Utf8LossyTest, ReplacesEachMaximalInvalidPart) {
    const auto& bytes = GetParam().bytes;
    const pn::bytes::Bytes raw(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes::utf8_lossy(raw), GetParam().text);
    EXPECT_EQ(bytes::utf8_valid_up_to(raw) == raw.size(), GetParam().text == bytes);
}

INSTANTIATE_TEST_SUITE_P(
    PythonVectors, Utf8LossyTest,
    ::testing::Values(LossyRow{"TruncatedFourByte", "\xF0\x9F\x98", "\xEF\xBF\xBD"},
                      LossyRow{"OverlongThreeByte", "\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      LossyRow{"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      LossyRow{"LoneContinuation",
                               "a\x80"
                               "b",
                               "a\xEF\xBF\xBD"
                               "b"},
                      LossyRow{"Valid", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x",
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80x"},
                      LossyRow{"BeyondUnicode", "\xF4\x90\x80\x80",
                               "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      LossyRow{"TruncatedThreeByte", "\xE2\x82", "\xEF\xBF\xBD"},
                      LossyRow{"NeverValidBytes", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<LossyRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pn::station
