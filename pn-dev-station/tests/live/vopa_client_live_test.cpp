// Scenarios against the live mutual-TLS test key service (CTest fixture "keyservice").
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pn/station/connect_action.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_config.hpp"
#include "support/keyservice_control.hpp"
#include "support/keyservice_logs.hpp"
#include "support/secret_runs.hpp"
#include "support/test_env.hpp"

namespace pn::station {
namespace {

using pn::log::Level;
using testing::CapturedLog;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::keyservice_file;
using testing::KeyServiceControl;
using testing::read_text;
using ::testing::StartsWith;

pn::bytes::SecureBytes bytes_of(const std::string& text) {
    return pn::bytes::SecureBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class KeyServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::set_env("NO_PROXY", "127.0.0.1,localhost");
        testing::set_env("no_proxy", "127.0.0.1,localhost");
        control_.reset();
        auto parsed = parse_vopa_config(read_text(keyservice_file("vopa-config.toml")));
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        config_ = std::move(*parsed);
        passphrase_ = read_text(keyservice_file("passphrase.txt"));
        ASSERT_FALSE(passphrase_.empty());
    }

    // What the connect action builds from the fixture's configuration.
    VopaConnectParams params(const std::string& key_file = "client-key-pbkdf2.pem") const {
        VopaConnectParams p = connect_params(config_, passphrase_);
        p.client_key_path = keyservice_file(key_file);
        return p;
    }

    VopaConnection connect() {
        auto connection = connect_vopa(params());
        EXPECT_TRUE(connection.has_value()) << connection.error();
        return connection ? *connection : VopaConnection{};
    }

    // The service's log entries for one path.
    std::vector<nlohmann::json> requests_to(const std::string& suffix) {
        std::vector<nlohmann::json> out;
        for (const auto& entry : control_.log()) {
            if (entry.contains("path") && entry["path"].get<std::string>().ends_with(suffix)) {
                out.push_back(entry);
            }
        }
        return out;
    }

    std::vector<std::string> grants() {
        std::vector<std::string> out;
        for (const auto& entry : requests_to("/protocol/openid-connect/token")) {
            out.push_back(entry["form"].value("grant_type", "?") + ":" +
                          std::to_string(entry["status"].get<int>()));
        }
        return out;
    }

    KeyServiceControl control_;
    VopaConfig config_;
    std::string passphrase_;
    CapturedLog log_;
};

TEST_F(KeyServiceTest, ConnectLogsInAndTheSeedRequestCarriesTheToken) {
    // connect_vopa logs in with the password grant (no token header); the seed request then carries
    // it.
    auto connection = connect();
    ASSERT_TRUE(connection.client);
    const auto seed = request_seed(*connection.client);
    ASSERT_TRUE(seed.has_value()) << seed.error();
    EXPECT_FALSE(seed->seed.empty());
    EXPECT_TRUE(is_plain_uuid(seed->seed_uuid));

    const auto token = requests_to("/protocol/openid-connect/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0]["method"], "POST");
    EXPECT_EQ(token[0]["verdict"], "ok");
    EXPECT_EQ(token[0]["form"]["grant_type"], "password");
    EXPECT_EQ(token[0]["form"]["client_id"], config_.iam_client_id);
    EXPECT_EQ(token[0]["form"]["username"], "");
    EXPECT_TRUE(token[0]["headers"]["x-corvane-token"].is_null());
    EXPECT_EQ(token[0]["headers"]["content-type"], "application/x-www-form-urlencoded");

    const auto seeds = requests_to("/vopa/seeds");
    ASSERT_EQ(seeds.size(), 1u);
    EXPECT_EQ(seeds[0]["method"], "POST");
    EXPECT_EQ(seeds[0]["verdict"], "ok");
    EXPECT_EQ(seeds[0]["headers"]["x-corvane-token"], "<present>");
    EXPECT_TRUE(seeds[0]["headers"]["authorization"].is_null());
    EXPECT_TRUE(seeds[0]["form"].empty());
    EXPECT_EQ(control_.state()["seeds"][seed->seed_uuid]["seed"], seed->seed);
    // Identity = certificate file + line feed + the key as unpadded "PRIVATE KEY" PEM in lines
    // of 64.
    std::size_t b64 = 0;
    std::size_t pad = 0;
    std::istringstream key(read_text(keyservice_file("client-key-pkcs8.pem")));
    for (std::string line; std::getline(key, line);) {
        if (!line.starts_with("-----")) {
            b64 += line.size();
            pad += static_cast<std::size_t>(std::count(line.begin(), line.end(), '='));
        }
    }
    const std::size_t der = b64 / 4 * 3 - pad;
    const std::size_t chars = (der * 4 + 2) / 3;
    const std::size_t identity = std::filesystem::file_size(config_.client_certificate_path) + 1 +
                                 28 + chars + (chars + 63) / 64 + 26;
    EXPECT_TRUE(log_.has(Level::Info, "client identity: " + std::to_string(identity) + " bytes"));
    EXPECT_TRUE(log_.has(
        Level::Info, "CA cert loaded (" +
                         std::to_string(std::filesystem::file_size(config_.ca_certificate_path)) +
                         " bytes)"));
}

struct SetupRow {
    const char* name;
    std::string key_file;
    std::string passphrase;  // "<right>" for the fixture's passphrase
    std::string ca_file;     // fixture file name, or an absolute path
    std::string cert_file;
    std::string error;  // "" connects; else exact, or a prefix when it ends in '*'
};

void PrintTo(const SetupRow& row, std::ostream* os) {
    *os << row.name;
}

class ConnectSetupTest : public KeyServiceTest, public ::testing::WithParamInterface<SetupRow> {
  protected:
    static std::string path_of(const std::string& name) {
        return name.starts_with('/') ? name : keyservice_file(name);
    }
};

TEST_P(ConnectSetupTest, ConnectsOrFailsWithTheSetupText) {
    const auto& row = GetParam();
    auto p = params(row.key_file);
    p.client_key_path = path_of(row.key_file);
    p.passphrase = bytes_of(row.passphrase == "<right>" ? passphrase_ : row.passphrase);
    p.ca_certificate_path = path_of(row.ca_file);
    p.client_certificate_path = path_of(row.cert_file);
    auto connection = connect_vopa(std::move(p));
    if (row.error.empty()) {
        ASSERT_TRUE(connection.has_value()) << connection.error();
        EXPECT_TRUE(request_seed(*connection->client).has_value());
        return;
    }
    ASSERT_FALSE(connection.has_value());
    std::string expected = row.error;
#ifdef _WIN32
    // Windows words a missing file its own way ("File not found.", "Path not found."): the text
    // before the system's is compared there.
    constexpr std::string_view kPosixMissing = "No such file or directory";
    if (expected.ends_with(kPosixMissing)) {
        expected.resize(expected.size() - kPosixMissing.size());
        expected += '*';
    }
#endif
    if (expected.ends_with('*')) {
        EXPECT_THAT(connection.error(), StartsWith(expected.substr(0, expected.size() - 1)));
    } else {
        EXPECT_EQ(connection.error(), expected);
    }
    if (!row.error.starts_with("IAM")) {
        EXPECT_TRUE(requests_to("/token").empty());  // failed before any exchange
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectSetupTest,
    ::testing::Values(
        SetupRow{"PlainPkcs8WithoutPassphrase", "client-key-pkcs8.pem", "", "ca.pem", "client.pem",
                 ""},
        SetupRow{"PlainPkcs8IgnoresPassphrase", "client-key-pkcs8.pem", "anything", "ca.pem",
                 "client.pem", ""},
        SetupRow{"Pbkdf2", "client-key-pbkdf2.pem", "<right>", "ca.pem", "client.pem", ""},
        SetupRow{"Scrypt", "client-key-scrypt.pem", "<right>", "ca.pem", "client.pem", ""},
        SetupRow{"Pbkdf2WrongPassphrase", "client-key-pbkdf2.pem", "wrong", "ca.pem", "client.pem",
                 "decrypt private key: *"},
        SetupRow{"ScryptWrongPassphrase", "client-key-scrypt.pem", "wrong", "ca.pem", "client.pem",
                 "decrypt private key: *"},
        SetupRow{"EncryptedWithoutPassphrase", "client-key-scrypt.pem", "", "ca.pem", "client.pem",
                 "private key is encrypted but no passphrase provided"},
        SetupRow{"Pkcs1Key", "client-key-pkcs1.pem", "", "ca.pem", "client.pem",
                 "build HTTP client: *"},
        SetupRow{"MissingCaFile", "client-key-pkcs8.pem", "", "/nonexistent/ca.pem", "client.pem",
                 "read CA cert /nonexistent/ca.pem: No such file or directory"},
        SetupRow{"MissingCertificateFile", "client-key-pkcs8.pem", "", "ca.pem",
                 "/nonexistent/client.pem", "read client cert: No such file or directory"},
        SetupRow{"MissingKeyFile", "/nonexistent/key.pem", "", "ca.pem", "client.pem",
                 "read key: No such file or directory"},
        SetupRow{"KeyFileWithoutPem", "ca.pem", "", "ca.pem", "client.pem", "build HTTP client: *"},
        SetupRow{"CaFileIsAKey", "client-key-pkcs8.pem", "", "client-key-pkcs8.pem", "client.pem",
                 "build HTTP client: *"},
        SetupRow{"ServerFromAnotherCa", "client-key-pkcs8.pem", "", "other-ca.pem", "client.pem",
                 "IAM request failed: *"},
        SetupRow{"ClientCertificateRefused", "rogue-client-key.pem", "", "ca.pem",
                 "rogue-client.pem", "IAM request failed: *"},
        SetupRow{"KeyOfAnotherCertificate", "rogue-client-key.pem", "", "ca.pem", "client.pem",
                 "build HTTP client: *"}),
    [](const ::testing::TestParamInfo<SetupRow>& row) { return std::string(row.param.name); });

class ConnectFileTest : public KeyServiceTest {
  protected:
    std::string write_temp(const std::string& name, const std::string& content) {
        const auto path = std::filesystem::temp_directory_path() / ("pn-vopa-" + name);
        std::ofstream(path, std::ios::binary) << content;
        temps_.push_back(path);
        return path.string();
    }
    void TearDown() override {
        for (const auto& p : temps_) {
            std::filesystem::remove(p);
        }
    }
    std::vector<std::filesystem::path> temps_;
};

TEST_F(ConnectFileTest, EmptyCertificateFileIsNoIdentity) {
    // A certificate file without a certificate fails as "load client identity: {}" after the size
    // event.
    auto p = params("client-key-pkcs8.pem");
    p.client_certificate_path = write_temp("empty.pem", "");
    const auto connection = connect_vopa(std::move(p));
    ASSERT_FALSE(connection.has_value());
    EXPECT_THAT(connection.error(), StartsWith("load client identity: "));
    EXPECT_THAT(log_.messages(Level::Info), Contains(StartsWith("client identity: ")));
}

TEST_F(ConnectFileTest, KeyFileThatIsNotUtf8) {
    // Bytes that are not UTF-8 fail before the PEM decoder.
    auto p = params();
    p.client_key_path = write_temp(
        "bad-utf8.pem", "-----BEGIN PRIVATE KEY-----\n\xff\xfe\n-----END PRIVATE KEY-----\n");
    EXPECT_THAT(connect_vopa(std::move(p)).error(), StartsWith("key is not valid UTF-8: "));
}

TEST_F(ConnectFileTest, LegacyEncryptedPemIsRefused) {
    // The old encrypted PEM form (header lines in the block) fails with "parse key PEM: {}".
    // The test PKI writes it (passphrase "pw").
    const auto legacy = keyservice_file("client-key-legacy.pem");
    ASSERT_THAT(read_text(legacy), HasSubstr("Proc-Type:"));
    auto p = params();
    p.client_key_path = legacy;
    p.passphrase = bytes_of("pw");
    EXPECT_THAT(connect_vopa(std::move(p)).error(), StartsWith("parse key PEM: "));
}

TEST_F(KeyServiceTest, DisabledCertificateCheckWarnsFirstAndConnectsToAForeignServer) {
    // accept_invalid_certs: the WARN comes before any file is read, and a server of another CA is
    // accepted.
    auto p = params();
    p.ca_certificate_path = keyservice_file("other-ca.pem");
    p.accept_invalid_certs = true;
    const auto connection = connect_vopa(std::move(p));
    ASSERT_TRUE(connection.has_value()) << connection.error();
    const auto events = log_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().level, Level::Warn);
    EXPECT_EQ(events.front().message,
              "TLS: server certificate validation is DISABLED (accept_invalid_certs=true) \u2014 "
              "dev configuration only");

    log_.clear();
    auto missing = params();
    missing.ca_certificate_path = "/nonexistent/ca.pem";
    missing.accept_invalid_certs = true;
    EXPECT_THAT(connect_vopa(std::move(missing)).error(), StartsWith("read CA cert "));
    EXPECT_EQ(log_.messages(Level::Warn).size(), 1u);
}

TEST_F(KeyServiceTest, EndlessLoginErrorPageIsARefusedLoginWithItsStatus) {
    // A 401 from the token endpoint whose body never ends: the transfer stops at 1 MiB, and the
    // connect fails as a refused login with the status, the stopped body named in its place;
    // nothing is kept, and the next connect works.
    control_.faults({{"token", {{"status", 401}, {"body_bytes", 1LL << 40}, {"times", 1}}}});
    const auto refused = connect_vopa(params());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "IAM auth failed (HTTP 401): response body larger than 1 MiB: transfer stopped");
    EXPECT_TRUE(connect_vopa(params()).has_value());
}

TEST_F(KeyServiceTest, LoginAnsweredOverTheCapFailsWithTheCapsText) {
    // A 2xx token answer one byte over 1 MiB: the transfer stops, and the login fails naming
    // the cap rather than what the JSON reader makes of an empty body; the next connect works.
    control_.faults({{"token", {{"body_bytes", (1LL << 20) + 1}, {"times", 1}}}});
    const auto refused = connect_vopa(params());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "IAM response parse: response body larger than 1 MiB: transfer stopped");
    EXPECT_TRUE(connect_vopa(params()).has_value());
}

TEST_F(KeyServiceTest, RefreshAnsweredWithAnEndlessBodyFailsTheRequestWithTheCapsText) {
    // A 2xx refresh answer whose body never ends is no refused refresh: no login follows, and
    // the request fails with the refresh's text naming the cap.
    control_.faults({{"token", {{"expires_in", 1}}}});
    auto connection = connect();
    control_.faults({{"token", {{"body_bytes", 1LL << 40}, {"times", 1}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto seed = request_seed(*connection.client);
    ASSERT_FALSE(seed.has_value());
    EXPECT_EQ(seed.error(),
              "token refresh: IAM refresh parse: response body larger than 1 MiB: transfer "
              "stopped");
    EXPECT_EQ(grants(), (std::vector<std::string>{"password:200", "refresh_token:200"}));
    EXPECT_TRUE(requests_to("/vopa/seeds").empty());
}

TEST_F(KeyServiceTest, ShortLivedTokenIsRefreshedBeforeTheNextRequest) {
    // A token of 1 s has expired by the next request, which refreshes first and then succeeds.
    control_.faults({{"token", {{"expires_in", 1}}}});
    auto connection = connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(request_seed(*connection.client).has_value());
    EXPECT_EQ(grants(), (std::vector<std::string>{"password:200", "refresh_token:200"}));
    EXPECT_EQ(requests_to("/vopa/seeds").at(0)["verdict"], "ok");
}

TEST_F(KeyServiceTest, RefusedRefreshFallsBackToLogin) {
    // A refresh refused with 401 logs the WARN and logs in again; the request then succeeds.
    control_.faults({{"token", {{"expires_in", 1}}}});
    auto connection = connect();
    control_.faults({{"token", {{"status", 401}, {"times", 1}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(request_seed(*connection.client).has_value());
    EXPECT_EQ(grants(),
              (std::vector<std::string>{"password:200", "refresh_token:401", "password:200"}));
    EXPECT_TRUE(log_.has(Level::Warn, "token refresh failed (HTTP 401), re-authenticating"));
}

TEST_F(KeyServiceTest, RefusedRefreshWithAnEndlessErrorPageFallsBackToLogin) {
    // A refresh refused with 400 and a body that never ends is a refused refresh like any other:
    // the transfer stops at 1 MiB, the WARN names the status, the login follows and the request
    // succeeds.
    control_.faults({{"token", {{"expires_in", 1}}}});
    auto connection = connect();
    control_.faults({{"token", {{"status", 400}, {"body_bytes", 1LL << 40}, {"times", 1}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const auto seed = request_seed(*connection.client);
    ASSERT_TRUE(seed.has_value()) << seed.error();
    EXPECT_EQ(grants(),
              (std::vector<std::string>{"password:200", "refresh_token:400", "password:200"}));
    EXPECT_TRUE(log_.has(Level::Warn, "token refresh failed (HTTP 400), re-authenticating"));
}

TEST_F(KeyServiceTest, RevokedTokenIsRefusedByTheService) {
    // A token the service no longer knows: the request fails with the service's 401 and its body.
    auto connection = connect();
    control_.revoke();
    const auto seed = request_seed(*connection.client);
    ASSERT_FALSE(seed.has_value());
    EXPECT_THAT(seed.error(), StartsWith("HTTP 401: "));
    EXPECT_THAT(seed.error(), HasSubstr("unknown access token"));
}

struct ServiceFault {
    const char* name;
    nlohmann::json faults;
    std::string error;  // prefix
    std::string contains;
};

void PrintTo(const ServiceFault& row, std::ostream* os) {
    *os << row.name;
}

class SeedFaultTest : public KeyServiceTest, public ::testing::WithParamInterface<ServiceFault> {};

TEST_P(SeedFaultTest, IsReportedWithStatusAndText) {
    auto p = params();
    p.timeout = std::chrono::milliseconds(1500);
    auto connection = connect_vopa(std::move(p));
    ASSERT_TRUE(connection.has_value()) << connection.error();
    control_.faults(GetParam().faults);
    const auto seed = request_seed(*connection->client);
    ASSERT_FALSE(seed.has_value());
    EXPECT_THAT(seed.error(), StartsWith(GetParam().error));
    EXPECT_THAT(seed.error(), HasSubstr(GetParam().contains));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedFaultTest,
    ::testing::Values(
        ServiceFault{"ServerError", {{"seeds", {{"status", 500}}}}, "HTTP 500: ", "injected fault"},
        ServiceFault{"Unauthorized", {{"seeds", {{"status", 401}}}}, "HTTP 401: ", "unauthorized"},
        ServiceFault{"MalformedJson",
                     {{"seeds", {{"malformed_json", true}}}},
                     "HTTP 200: malformed 2xx response: seed response: ",
                     ""},
        ServiceFault{
            "SlowerThanTimeout", {{"seeds", {{"delay_ms", 3000}}}}, "HTTP 0: ", "timed out"},
        // An error page of exactly the cap is read whole and repeated in part.
        ServiceFault{"ErrorPageAtTheCap",
                     {{"seeds", {{"status", 503}, {"body_bytes", 1 << 20}}}},
                     "HTTP 503: <p>the service is busy",
                     "\u2026 [cut, 1048576 bytes in all]"},
        // One byte more, or a body without end, stops the transfer at the cap. The answer keeps
        // its status; the error names the stopped body, for a 2xx answer in the place of the
        // JSON reader's text.
        ServiceFault{"BodyOverTheCap",
                     {{"seeds", {{"body_bytes", (1 << 20) + 1}}}},
                     "HTTP 200: malformed 2xx response: seed response: response body larger than "
                     "1 MiB: transfer stopped",
                     ""},
        ServiceFault{"EndlessBody",
                     {{"seeds", {{"body_bytes", 1LL << 40}}}},
                     "HTTP 200: malformed 2xx response: seed response: response body larger than "
                     "1 MiB: transfer stopped",
                     ""},
        ServiceFault{"EndlessErrorPage",
                     {{"seeds", {{"status", 500}, {"body_bytes", 1LL << 40}}}},
                     "HTTP 500: response body larger than 1 MiB: transfer stopped",
                     ""}),
    [](const ::testing::TestParamInfo<ServiceFault>& row) { return std::string(row.param.name); });

class ContainerTest : public KeyServiceTest {
  protected:
    void SetUp() override {
        KeyServiceTest::SetUp();
        auto p = params();
        p.timeout = std::chrono::milliseconds(1500);
        auto connected = connect_vopa(std::move(p));
        ASSERT_TRUE(connected.has_value()) << connected.error();
        connection_ = *connected;
        auto seed = request_seed(*connection_.client);
        ASSERT_TRUE(seed.has_value()) << seed.error();
        seed_uuid_ = seed->seed_uuid;
        fob_ = testing::test_fob(0);
        serial_ = "PN-" + fob_.uid;
        extra_ =
            testing::extra_for(fob_, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16});
    }
    std::expected<GeneratedContainer, std::string> generate() {
        return generate_container(*connection_.client, config_.vopa.container_type_id, seed_uuid_,
                                  serial_, extra_);
    }
    VopaConnection connection_;
    std::string seed_uuid_;
    testing::TestFob fob_;
    std::string serial_;
    std::string extra_;
};

TEST_F(ContainerTest, ContainerAndUsageReportReachTheServiceAsSent) {
    // A container request yields the binary body and both identifiers; its usage report is accepted
    // once.
    const auto container = generate();
    ASSERT_TRUE(container.has_value()) << container.error();
    EXPECT_FALSE(container->body.empty());
    EXPECT_TRUE(is_plain_uuid(container->container_uuid));
    EXPECT_FALSE(container->container_cid.empty());

    const auto sent = requests_to("/vopa/cryptoContainers").at(0);
    EXPECT_EQ(sent["verdict"], "ok");
    EXPECT_EQ(sent["form"]["typeID"], "0x0900");
    EXPECT_EQ(sent["form"]["seedUUID"], seed_uuid_);
    EXPECT_EQ(sent["form"]["productSerial"], serial_);
    EXPECT_EQ(sent["extra_text"], extra_);
    EXPECT_EQ(sent["container_uuid"], container->container_uuid);
    EXPECT_EQ(control_.state()["containers"][container->container_uuid]["length"],
              container->body.size());

    ASSERT_TRUE(report_usage(*connection_.client, container->container_uuid, serial_).has_value());
    const auto usage = requests_to("/vopa/cryptoContainers/" + container->container_uuid).at(0);
    EXPECT_EQ(usage["method"], "PUT");
    EXPECT_EQ(usage["verdict"], "ok");
    EXPECT_EQ(usage["form"]["status"], "success");
    EXPECT_EQ(usage["form"]["productSerial"], serial_);
    EXPECT_EQ(usage["headers"]["x-corvane-token"], "<present>");
    EXPECT_TRUE(control_.state()["containers"][container->container_uuid]["reported"].get<bool>());
    EXPECT_TRUE(log_.has(Level::Info, "Report Usage response: HTTP 204, body: <empty>"));

    const auto again = report_usage(*connection_.client, container->container_uuid, serial_);
    EXPECT_THAT(again.error(), StartsWith("HTTP 409: "));
}

TEST_F(ContainerTest, MissingUuidHeaderGivesAnEmptyUuidAndNoReport) {
    // Without the UUID header the container still comes, with an empty UUID; its usage report sends
    // nothing.
    control_.faults({{"containers", {{"missing_headers", {"ContainerUUID"}}}}});
    const auto container = generate();
    ASSERT_TRUE(container.has_value()) << container.error();
    EXPECT_EQ(container->container_uuid, "");
    EXPECT_FALSE(container->container_cid.empty());
    EXPECT_EQ(report_usage(*connection_.client, container->container_uuid, serial_).error(),
              "no container UUID to report");
    EXPECT_EQ(requests_to("/vopa/cryptoContainers/").size(), 0u);
}

TEST_F(ContainerTest, MalformedBodyIsPassedOnForTheParser) {
    // A 2xx answer with a body that is no container is returned as it is; the container parser
    // judges it.
    control_.faults({{"containers", {{"malformed_json", true}}}});
    const auto container = generate();
    ASSERT_TRUE(container.has_value()) << container.error();
    EXPECT_EQ(std::string(container->body.begin(), container->body.end()),
              R"({"cryptoContainer": {"uuid": ")");
}

TEST_F(ContainerTest, EndlessContainerBodyFailsAfterLoggingStatusHeadersAndIdentifiers) {
    // A 2xx container answer whose body never ends: the transfer stops at 1 MiB; the status, every
    // header and both identifiers are logged, and the request fails naming the cap instead of
    // handing the parser an empty body.
    control_.faults({{"containers", {{"body_bytes", 1LL << 40}}}});
    const auto container = generate();
    ASSERT_FALSE(container.has_value());
    EXPECT_EQ(container.error(),
              "HTTP 200: malformed 2xx response: response body larger than 1 MiB: transfer "
              "stopped");
    const std::string uuid = requests_to("/vopa/cryptoContainers").at(0)["container_uuid"];
    EXPECT_TRUE(log_.has(Level::Debug, "generate_container response status: 200"));
    EXPECT_TRUE(log_.has(Level::Debug, "  header: containeruuid: " + uuid));
    EXPECT_TRUE(log_.has(Level::Debug, "  header: content-length: 1099511627776"));
    EXPECT_TRUE(log_.has(Level::Info, "container UUID: '" + uuid + "'"));
    EXPECT_THAT(log_.messages(Level::Info), Contains(StartsWith("container CID: '")));
    EXPECT_FALSE(log_.has(Level::Info, "container CID: ''"));
}

class ContainerFaultTest : public ContainerTest,
                           public ::testing::WithParamInterface<ServiceFault> {};

TEST_P(ContainerFaultTest, IsReportedWithStatusAndText) {
    control_.faults(GetParam().faults);
    const auto container = generate();
    ASSERT_FALSE(container.has_value());
    EXPECT_THAT(container.error(), StartsWith(GetParam().error));
    EXPECT_THAT(container.error(), HasSubstr(GetParam().contains));
    EXPECT_THAT(log_.messages(Level::Info), Contains(StartsWith("container UUID: ")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerFaultTest,
    ::testing::Values(
        ServiceFault{
            "ServerError", {{"containers", {{"status", 500}}}}, "HTTP 500: ", "injected fault"},
        ServiceFault{
            "Unauthorized", {{"containers", {{"status", 401}}}}, "HTTP 401: ", "unauthorized"},
        ServiceFault{"EndlessErrorPage",
                     {{"containers", {{"status", 503}, {"body_bytes", 1LL << 40}}}},
                     "HTTP 503: response body larger than 1 MiB: transfer stopped",
                     ""},
        ServiceFault{"BodyOverTheCap",
                     {{"containers", {{"body_bytes", (1 << 20) + 1}}}},
                     "HTTP 200: malformed 2xx response: response body larger than 1 MiB: "
                     "transfer stopped",
                     ""}),
    [](const ::testing::TestParamInfo<ServiceFault>& row) { return std::string(row.param.name); });

// An answer whose headers came but whose body broke off (a reset, a time-out, chunks whose
// framing was lost), on each exchange whose body is read: the operation's own prefix, then the
// transfer's error text where a reader's text would stand (as for a body over the cap), and never
// a byte of what did arrive.
enum class CutCall : std::uint8_t { Seed, Container, Login, Refresh };

// Base64 of 32 hex digits, as the service makes its seeds.
constexpr const char* kSeedOfHexDigits = "OUY4NkQwODE4ODRDN0Q2NTlBMkZFQUEwQzU1QUQwMTU=";

struct CutRow {
    const char* name;
    CutCall call;
    nlohmann::json fault;    // the switches of the call's endpoint
    std::string error;       // prefix, up to the transfer's text
    std::string transfer;    // in the transfer's text
    std::string body_start;  // the body's first bytes, which did reach the station
    // The seed served where the next chunk's length line belongs: neither 4 of its bytes in a row
    // nor the code of its first byte ("0x4f") may show.
    std::string secret = {};
};

void PrintTo(const CutRow& row, std::ostream* os) {
    *os << row.name;
}

class BodyBrokenOffTest : public ContainerTest, public ::testing::WithParamInterface<CutRow> {
  protected:
    static const char* endpoint(CutCall call) {
        switch (call) {
            case CutCall::Seed:
                return "seeds";
            case CutCall::Container:
                return "containers";
            case CutCall::Login:
            case CutCall::Refresh:
                break;
        }
        return "token";
    }
};

TEST_P(BodyBrokenOffTest, FailsWithTheTransfersText) {
    const auto& row = GetParam();
    nlohmann::json switches = row.fault;
    switches["times"] = 1;
    control_.faults({{endpoint(row.call), switches}});
    std::string error;
    switch (row.call) {
        case CutCall::Seed: {
            const auto seed = request_seed(*connection_.client);
            ASSERT_FALSE(seed.has_value());
            error = seed.error();
            break;
        }
        case CutCall::Container: {
            const auto container = generate();
            ASSERT_FALSE(container.has_value()) << "the broken body went on to the parser";
            error = container.error();
            break;
        }
        case CutCall::Login: {
            auto p = params();
            p.timeout = std::chrono::milliseconds(1500);
            const auto connection = connect_vopa(std::move(p));
            ASSERT_FALSE(connection.has_value());
            error = connection.error();
            break;
        }
        case CutCall::Refresh: {
            {
                auto guard = connection_.client->lock();
                ASSERT_TRUE(guard.has_value()) << guard.error();
                (*guard)->expires_at = Clock::now();
            }
            const auto seed = request_seed(*connection_.client);
            ASSERT_FALSE(seed.has_value());
            error = seed.error();
            break;
        }
    }
    RecordProperty("error", error);
    EXPECT_THAT(error, StartsWith(row.error));
    // The transfer's own text. A reset reads "... reset ..." where the system's sockets report
    // one (Linux, Windows); Wine's report it as the peer's close, which curl gives as "transfer
    // closed with N bytes remaining to read": the transfer's text all the same.
    const std::string transfer = error.substr(std::min(error.size(), row.error.size()));
    if (row.transfer == "reset") {
        EXPECT_THAT(transfer,
                    ::testing::AnyOf(HasSubstr("reset"), HasSubstr("transfer closed with")));
    } else {
        EXPECT_THAT(transfer, HasSubstr(row.transfer));
    }
    EXPECT_THAT(error, ::testing::Not(HasSubstr(row.body_start)));
    if (!row.secret.empty()) {
        EXPECT_EQ(testing::leaked_run(error, row.secret, 4), "") << error;
        const auto first = static_cast<unsigned char>(row.secret.front());
        EXPECT_THAT(error, ::testing::Not(HasSubstr(fmt::format("0x{:x}", first))));
    }
    // The fault hit the exchange the call made, and nothing followed it.
    const auto log = control_.log();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().contains("fault")) << log.back().dump();
    EXPECT_EQ(log.back()["fault"], row.fault) << log.back().dump();
    EXPECT_TRUE(control_.state()["issued"].empty()) << "a container cut short counts as issued";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyBrokenOffTest,
    ::testing::Values(CutRow{"SeedReset",
                             CutCall::Seed,
                             {{"reset_after_bytes", 12}},
                             "HTTP 200: malformed 2xx response: seed response: ",
                             "reset",
                             R"({"seed")"},
                      CutRow{"SeedStalledPastTheTimeout",
                             CutCall::Seed,
                             {{"stall_after_bytes", 12}},
                             "HTTP 200: malformed 2xx response: seed response: ",
                             "timed out",
                             R"({"seed")"},
                      CutRow{"SeedErrorPageReset",
                             CutCall::Seed,
                             {{"status", 500}, {"reset_after_bytes", 12}},
                             "HTTP 500: ",
                             "reset",
                             R"({"error")"},
                      CutRow{"ContainerReset",
                             CutCall::Container,
                             {{"reset_after_bytes", 12}},
                             "HTTP 200: malformed 2xx response: ",
                             "reset",
                             "SEC"},
                      CutRow{"ContainerStalledPastTheTimeout",
                             CutCall::Container,
                             {{"stall_after_bytes", 12}},
                             "HTTP 200: malformed 2xx response: ",
                             "timed out",
                             "SEC"},
                      CutRow{"LoginReset",
                             CutCall::Login,
                             {{"reset_after_bytes", 12}},
                             "IAM response parse: ",
                             "reset",
                             R"({"access_)"},
                      CutRow{"LoginErrorPageReset",
                             CutCall::Login,
                             {{"status", 401}, {"reset_after_bytes", 12}},
                             "IAM auth failed (HTTP 401): ",
                             "reset",
                             R"({"error")"},
                      CutRow{"RefreshReset",
                             CutCall::Refresh,
                             {{"reset_after_bytes", 12}},
                             "token refresh: IAM refresh parse: ",
                             "reset",
                             R"({"access_)"},
                      // The first chunk is the 10 bytes `{"seed": "`; the seed follows bare. A
                      // seed as the service makes them: its first byte is no hex digit.
                      CutRow{"SeedChunkLengthNotHex",
                             CutCall::Seed,
                             {{"chunks_lost_after_bytes", 10}, {"seed_text", kSeedOfHexDigits}},
                             "HTTP 200: malformed 2xx response: seed response: ",
                             "receiving data",
                             R"({"seed")",
                             kSeedOfHexDigits},
                      // 16 hex digits, too large a length, end at the seed's closing quote.
                      CutRow{"SeedChunkLengthOfTheSecret",
                             CutCall::Seed,
                             {{"chunks_lost_after_bytes", 10}, {"seed_text", "f7c3bc1d808e0473"}},
                             "HTTP 200: malformed 2xx response: seed response: ",
                             "receiving data",
                             R"({"seed")",
                             "f7c3bc1d808e0473"}),
    [](const ::testing::TestParamInfo<CutRow>& row) { return std::string(row.param.name); });

TEST_F(ContainerTest, SlowContainerAnswerEndsAtTheTimeout) {
    // A service slower than the request time-out: "HTTP 0: {}" with the client's time-out text.
    control_.faults({{"containers", {{"delay_ms", 3000}}}});
    const auto container = generate();
    ASSERT_FALSE(container.has_value());
    EXPECT_THAT(container.error(), StartsWith("HTTP 0: "));
    EXPECT_THAT(container.error(), HasSubstr("timed out"));
}

TEST_F(ContainerTest, RefusedUsageReportFails) {
    // A usage report answered 500 fails with the status and the service's body.
    const auto container = generate();
    ASSERT_TRUE(container.has_value()) << container.error();
    control_.faults({{"usage", {{"status", 500}}}});
    EXPECT_THAT(report_usage(*connection_.client, container->container_uuid, serial_).error(),
                StartsWith("HTTP 500: "));
}

}  // namespace
}  // namespace pn::station
