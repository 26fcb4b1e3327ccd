#include "vopa_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "http_client.hpp"
#include "pn/station/vopa_client.hpp"

namespace pn::station {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

pn::bytes::Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string text_of(const pn::bytes::SecureBytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(PrivateKeyPemTest, IdentityKeyBlockHasTheDocumentedSize) {
    // A 1,218-byte key: 1,624 base64 characters in 25 lines of 64 and one of 24, plus begin and end
    // lines.
    const pn::bytes::Bytes der(1218, 0xA5);
    const auto pem = text_of(private_key_pem(der, false));
    EXPECT_EQ(pem.size(), 28u + 1624u + 26u + 26u);
    EXPECT_EQ(1000u + 1u + pem.size(), 2705u);
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem.ends_with("\n-----END PRIVATE KEY-----\n"));
}

TEST(PrivateKeyPemTest, PaddingOnlyInTheFormGivenToTheClient) {
    // 1,217 bytes need one '=': the identity text leaves it out, libcurl's copy keeps it; both
    // decode back.
    pn::bytes::Bytes der(1217);
    for (std::size_t i = 0; i < der.size(); ++i) {
        der[i] = static_cast<std::uint8_t>(i * 7);
    }
    const auto unpadded = text_of(private_key_pem(der, false));
    const auto padded = text_of(private_key_pem(der, true));
    EXPECT_EQ(padded.size(), unpadded.size() + 1);
    EXPECT_THAT(padded, HasSubstr("=\n-----END"));
    const auto block = decode_pem_block(bytes_of(padded));
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(block->label, "PRIVATE KEY");
    EXPECT_TRUE(std::equal(der.begin(), der.end(), block->der.begin(), block->der.end()));
}

TEST(DecodePemBlockTest, RefusesHeaderLinesAndTextWithoutBlock) {
    // Legacy encrypted PEM carries header lines inside the block: refused; no block at all is
    // refused too.
    const std::string legacy =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
        "AES-256-CBC,00112233445566778899AABBCCDDEEFF\n\n"
        "AAECAwQFBgcICQoLDA0ODw==\n-----END RSA PRIVATE KEY-----\n";
    const auto with_headers = decode_pem_block(bytes_of(legacy));
    ASSERT_FALSE(with_headers.has_value());
    EXPECT_THAT(with_headers.error(), HasSubstr("header"));
    EXPECT_EQ(decode_pem_block(bytes_of("not a key")).error(), "no PEM block found");
}

TEST(Utf8ErrorTest, NamesTheOffsetOfTheFirstBadSequence) {
    EXPECT_FALSE(utf8_error(bytes_of("-----BEGIN\xC3\xA9")).has_value());
    EXPECT_EQ(utf8_error(bytes_of("abc\xFFxyz")), "invalid UTF-8 sequence at byte offset 3");
}

TEST(EncryptedKeyTest, GarbageIsNoEncryptedPrivateKeyInfo) {
    // DER that is not an EncryptedPrivateKeyInfo fails the structure check and the decryption
    // alike.
    const auto junk = bytes_of("\x30\x03\x02\x01\x01");
    EXPECT_TRUE(check_encrypted_key_der(junk).has_value());
    EXPECT_THAT(decrypt_error_text(decrypt_private_key(junk, pn::bytes::SecureBytes{'p'})).error(),
                ::testing::StartsWith("decrypt private key: "));
}

struct UrlRow {
    const char* name;
    std::string token_url;
    std::string base_url;
    std::string error;  // prefix
};

void PrintTo(const UrlRow& row, std::ostream* os) {
    *os << row.name;
}

class ConnectUrlTest : public ::testing::TestWithParam<UrlRow> {};

TEST_P(ConnectUrlTest, OnlyHttpsUrlsAreUsed) {
    // A URL of another scheme fails the connection before any file is read or anything is sent;
    // an https URL (any case) goes on to the files.
    VopaConnectParams params;
    params.token_url = GetParam().token_url;
    params.base_url = GetParam().base_url;
    params.ca_certificate_path = "/nonexistent/ca.pem";
    const auto connection = connect_vopa(std::move(params));
    ASSERT_FALSE(connection.has_value());
    EXPECT_THAT(connection.error(), StartsWith(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectUrlTest,
    ::testing::Values(
        UrlRow{"HttpTokenUrl", "http://idp.test/realms/f/protocol/openid-connect/token",
               "https://vopa.test/vopa",
               "token URL must start with https:// (iam_base_url): only https is used"},
        UrlRow{"HttpServiceUrl", "https://idp.test/token", "http://vopa.test/vopa",
               "key service URL must start with https:// ([vopa] url): only https is used"},
        UrlRow{"NoScheme", "idp.test/token", "https://vopa.test/vopa", "token URL must start"},
        UrlRow{"OtherScheme", "https://idp.test/token", "ftp://vopa.test/vopa",
               "key service URL must start"},
        UrlRow{"HttpsInCapitals", "HTTPS://idp.test/token", "Https://vopa.test/vopa",
               "read CA cert /nonexistent/ca.pem: "}),
    [](const ::testing::TestParamInfo<UrlRow>& row) { return std::string(row.param.name); });

TEST(CurlTransportTest, RefusesPlainHttpWithoutConnecting) {
    // libcurl itself is restricted to https: a plain http request is refused before any
    // connection is made.
    TlsMaterial material;
    material.ca_pem = "-";
    material.client_certificate_pem = "-";
    material.client_key_pem = pn::bytes::SecureBytes(bytes_of("-"));
    material.timeout = std::chrono::milliseconds(1000);
    auto transport = make_curl_transport(std::move(material));
    ASSERT_TRUE(transport.has_value()) << transport.error();
    const auto response =
        (*transport)->perform(HttpRequest{HttpMethod::Post, "http://127.0.0.1:9/token", {}, {}});
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error(), HasSubstr("http"));
    EXPECT_THAT(response.error(), HasSubstr("not supported"));
}

}  // namespace
}  // namespace pn::station
