#include "pn/station/vopa_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/secret_runs.hpp"

namespace pn::station {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kConstantHex = "000102030405060708090a0b0C0D0E0F";

std::string top_keys(std::string_view skip = "") {
    const std::array<std::pair<std::string_view, std::string_view>, 7> keys = {{
        {"iam_base_url", "\"https://idp.test/auth/realms\""},
        {"iam_client_id", "\"station\""},
        {"iam_realm", "\"factory\""},
        {"ca_certificate_path", "\"data/ca.pem\""},
        {"client_certificate_path", "\"data/client.pem\""},
        {"client_key_path", "\"data/client-key.pem\""},
        {"http_timeout_ms", "5000"},
    }};
    std::string out;
    for (const auto& [key, value] : keys) {
        if (key != skip) {
            out += std::string(key) + " = " + std::string(value) + "\n";
        }
    }
    return out;
}

std::string vopa_table(std::string_view extra = "") {
    return "[vopa]\nurl = \"https://vopa.test/api//\"\nseed_derivation_constant = \"" +
           std::string(kConstantHex) + "\"\n" + std::string(extra);
}

TEST(VopaConfigTest, MinimalFileGetsEveryDefault) {
    // Seven required keys and a [vopa] with url and constant: every optional key takes its default.
    const auto config = parse_vopa_config(top_keys() + vopa_table());
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->iam_base_url, "https://idp.test/auth/realms");
    EXPECT_EQ(config->http_timeout_ms, 5000u);
    EXPECT_FALSE(config->accept_invalid_certs);
    EXPECT_EQ(config->signing_pubkey_path, "data/corvane_signing_pubkey.pem");
    EXPECT_EQ(config->vopa.station_id, "TPS-01");
    EXPECT_EQ(config->vopa.container_type_id, "0x0900");
    EXPECT_EQ(config->vopa.key_bundle_type, "dev");
    const std::array<std::uint8_t, 16> expected = {0, 1, 2,  3,  4,  5,  6,  7,
                                                   8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           config->vopa.seed_derivation_constant.begin()));
    EXPECT_EQ(token_url_of(*config),
              "https://idp.test/auth/realms/factory/protocol/openid-connect/token");
    EXPECT_EQ(base_url_of(*config), "https://vopa.test/api");
}

TEST(VopaConfigTest, UnknownKeysAreIgnoredAndInlineTableIsTheSameAsHeader) {
    // Unknown keys of any type (nested tables too) are skipped; a misspelt optional key keeps its
    // default.
    const std::string text = "colour = [1, 2]\n[nested.deep]\nx = 1\n";
    const auto config =
        parse_vopa_config(top_keys() + "acept_invalid_certs = true\nstation = { a = 1 }\n" +
                          "vopa = { url = \"u\", stationid = \"X\", seed_derivation_constant = \"" +
                          std::string(kConstantHex) + "\", extra = { y = 2 } }\n" + text);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_FALSE(config->accept_invalid_certs);
    EXPECT_EQ(config->vopa.url, "u");
    EXPECT_EQ(config->vopa.station_id, "TPS-01");
}

TEST(VopaConfigTest, GivenOptionalValuesAndZeroTimeoutAreKept) {
    // Optional keys given in the file win over the defaults; 0 is a valid http_timeout_ms in the
    // file.
    std::string text =
        top_keys("http_timeout_ms") +
        "http_timeout_ms = 0\naccept_invalid_certs = true\nsigning_pubkey_path = \" k.pem \"\n" +
        vopa_table(
            "station_id = \"S9\"\ncontainer_type_id = \"0x0A00\"\nkey_bundle_type = \"prod\"\n");
    const auto config = parse_vopa_config(text);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->http_timeout_ms, 0u);
    EXPECT_TRUE(config->accept_invalid_certs);
    EXPECT_EQ(config->signing_pubkey_path, " k.pem ");  // paths are used exactly as written
    EXPECT_EQ(config->vopa.station_id, "S9");
    EXPECT_EQ(config->vopa.container_type_id, "0x0A00");
    EXPECT_EQ(config->vopa.key_bundle_type, "prod");
}

TEST(VopaConfigTest, ZeroTimeoutMeansTheBoundedDefaultNotForever) {
    // libcurl reads 0 as "no time-out"; the client uses the bounded default instead.
    EXPECT_EQ(effective_http_timeout(0), kDefaultHttpTimeout);
    EXPECT_EQ(effective_http_timeout(1), std::chrono::milliseconds(1));
    EXPECT_EQ(effective_http_timeout(5000), std::chrono::milliseconds(5000));
}

TEST(VopaConfigTest, TokenUrlKeepsASlashAsWritten) {
    // iam_base_url ending in '/' gives two slashes in a row: the URL is built exactly as written.
    auto config = parse_vopa_config(top_keys("iam_base_url") + "iam_base_url = \"https://idp/\"\n" +
                                    vopa_table());
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(token_url_of(*config), "https://idp//factory/protocol/openid-connect/token");
}

struct BadFile {
    const char* name;
    std::string text;
    std::string error;  // the error names this
};

void PrintTo(const BadFile& row, std::ostream* os) {
    *os << row.name;
}

class VopaConfigErrorTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(VopaConfigErrorTest, IsRefusedNamingTheKey) {
    const auto config = parse_vopa_config(GetParam().text);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error(), HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VopaConfigErrorTest,
    ::testing::Values(
        BadFile{"TypeIdAsInteger", top_keys() + vopa_table("container_type_id = 0x0900\n"),
                "invalid type for `container_type_id`: expected a string, found integer"},
        BadFile{"NegativeTimeout",
                top_keys("http_timeout_ms") + "http_timeout_ms = -1\n" + vopa_table(),
                "invalid value for `http_timeout_ms`: expected a non-negative integer, found -1"},
        BadFile{"FractionalTimeout",
                top_keys("http_timeout_ms") + "http_timeout_ms = 1.5\n" + vopa_table(),
                "invalid type for `http_timeout_ms`"},
        BadFile{
            "QuotedTimeout",
            top_keys("http_timeout_ms") + "http_timeout_ms = \"5000\"\n" + vopa_table(),
            "invalid type for `http_timeout_ms`: expected a non-negative integer, found string"},
        BadFile{
            "TimeoutBeyondTomlIntegers",
            top_keys("http_timeout_ms") + "http_timeout_ms = 18446744073709551615\n" + vopa_table(),
            "line 7"},
        BadFile{"QuotedBoolean", top_keys() + "accept_invalid_certs = \"true\"\n" + vopa_table(),
                "invalid type for `accept_invalid_certs`: expected a boolean, found string"},
        BadFile{"RealmBeforeVopa", top_keys("iam_realm"), "missing field `iam_realm`"},
        BadFile{"VopaLastOfTheMissing", top_keys(), "missing field `vopa`"},
        BadFile{"FirstMissingInRecordOrder",
                top_keys("client_key_path").substr(top_keys().find("iam_realm")) + vopa_table(),
                "missing field `iam_base_url`"},
        BadFile{"CapitalisedKeyIsUnknown",
                "IAM_BASE_URL = \"x\"\n" + top_keys("iam_base_url") + vopa_table(),
                "missing field `iam_base_url`"},
        BadFile{"BadVopaValueBeforeMissingTopKeys", "iam_base_url = \"x\"\n[vopa]\nurl = 5\n",
                "invalid type for `url`: expected a string, found integer"},
        BadFile{"VopaAsString", top_keys() + "vopa = \"https://vopa\"\n",
                "invalid type for `vopa`: expected struct VopaSection, found string"},
        BadFile{"VopaAsArray", top_keys() + "vopa = [\"u\", \"TPS-01\"]\n",
                "invalid type for `vopa`: expected struct VopaSection, found array"},
        BadFile{"VopaWithoutUrl",
                top_keys() + "[vopa]\nseed_derivation_constant = \"" + std::string(kConstantHex) +
                    "\"\n",
                "missing field `url` in [vopa]"},
        BadFile{"MissingConstant", top_keys() + "[vopa]\nurl = \"u\"\n",
                "missing field `seed_derivation_constant` in [vopa]"},
        BadFile{"ShortConstant",
                top_keys() + "[vopa]\nurl = \"u\"\nseed_derivation_constant = \"0011\"\n",
                "invalid value for `seed_derivation_constant`: expected 32 hex digits (16 bytes)"},
        BadFile{"NonHexConstant",
                top_keys() + "[vopa]\nurl = \"u\"\nseed_derivation_constant = "
                             "\"zz0102030405060708090a0b0c0d0e0f\"\n",
                "invalid value for `seed_derivation_constant`"},
        BadFile{"ZeroConstant",
                top_keys() + "[vopa]\nurl = \"u\"\nseed_derivation_constant = \"" +
                    std::string(32, '0') + "\"\n",
                "invalid value for `seed_derivation_constant`: all zero, a placeholder; set the "
                "key service's value at line 10"},
        BadFile{"ConstantAsInteger",
                top_keys() + "[vopa]\nurl = \"u\"\nseed_derivation_constant = 12\n",
                "invalid type for `seed_derivation_constant`"},
        BadFile{"FirstBadValueInFileOrder",
                "accept_invalid_certs = 1\n" + top_keys("http_timeout_ms") +
                    "http_timeout_ms = \"x\"\n" + vopa_table(),
                "`accept_invalid_certs`"},
        BadFile{"SyntaxError", top_keys() + "[vopa\n", "line 8"},
        // Letters outside a string where a blank may stand (the TOML reader's own table of blanks
        // is undefined for them): an ordinary syntax error with its position.
        BadFile{"LetterWhereABlankMayStand", "\xC3\xA9 = 1\n" + top_keys() + vopa_table(),
                "Error while parsing root table at line 1, column 1"},
        BadFile{"LetterAfterAValue",
                top_keys() + "accept_invalid_certs = true \xEF\xB9\xB0\n" + vopa_table(),
                "Error while parsing key-value pair at line 8, column 29"}),
    [](const ::testing::TestParamInfo<BadFile>& row) { return std::string(row.param.name); });

struct SecretConstant {
    const char* name;
    std::string written;  // as it stands after "seed_derivation_constant = "
    std::string secret;
};

void PrintTo(const SecretConstant& row, std::ostream* os) {
    *os << row.name;
}

class ConstantErrorTest : public ::testing::TestWithParam<SecretConstant> {};

TEST_P(ConstantErrorTest, GivesThePositionButNoPartOfTheValue) {
    // The constant is a secret: a malformed value, also one the TOML reader cannot read, is
    // described by the kind of fault and the position, never by 8 of its hex digits in a row.
    const auto& row = GetParam();
    const auto config = parse_vopa_config(top_keys() + "[vopa]\nurl = \"u\"\n" +
                                          "seed_derivation_constant = " + row.written + "\n");
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error(), HasSubstr("at line 10, column "));
    EXPECT_EQ(testing::leaked_run(config.error(), row.secret, 8), "") << config.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConstantErrorTest,
    ::testing::Values(SecretConstant{"ShortString", "\"5ec12e75ec12e75ec12e75ec12e7\"",
                                     "5ec12e75ec12e75ec12e75ec12e7"},
                      SecretConstant{"BareDecimalNumber", "12345678901234567890123456789012",
                                     "12345678901234567890123456789012"},
                      SecretConstant{"BareHexNumber", "0x1234567890abcdef1234567890abcdef",
                                     "1234567890abcdef1234567890abcdef"},
                      SecretConstant{"BareHexDigits", "9f3a0102030405060708090a0b0c0d0e",
                                     "9f3a0102030405060708090a0b0c0d0e"},
                      SecretConstant{"CutString", "\"f8ae264171db701a3a4ab02ed57ea3c3",
                                     "f8ae264171db701a3a4ab02ed57ea3c3"},
                      SecretConstant{"BadEscapeInside", "\"f8ae264171db\\q701a3a4ab02ed57ea3c3\"",
                                     "f8ae264171db701a3a4ab02ed57ea3c3"}),
    [](const ::testing::TestParamInfo<SecretConstant>& row) {
        return std::string(row.param.name);
    });

TEST(VopaConfigTest, SampleFileOfTheRepositoryAsksForTheKeyServicesConstant) {
    // The shipped sample is complete but for the constant: its all-zero placeholder is refused
    // with a text that asks for the key service's value; with a real value it parses.
    std::ifstream in(std::string(PN_SOURCE_DIR) + "/data/vopa-config.toml");
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    const auto sample = parse_vopa_config(text.str());
    ASSERT_FALSE(sample.has_value());
    EXPECT_THAT(sample.error(),
                HasSubstr("`seed_derivation_constant`: all zero, a placeholder; set the key "
                          "service's value"));

    std::string filled = text.str();
    const auto at = filled.find(std::string(32, '0'));
    ASSERT_NE(at, std::string::npos);
    filled.replace(at, 32, kConstantHex);
    const auto config = parse_vopa_config(filled);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->signing_pubkey_path, "data/corvane_signing_pubkey.pem");
}

}  // namespace
}  // namespace pn::station
