// What our code held of a token, a seed, the derivation constant or a key is wiped before its
// memory is freed. The replaced operator delete of this executable searches every block freed
// during a watch for runs of the test's marker secrets. What a reader library leaves of its
// input by itself is measured alone and is the only copy allowed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "freed_memory.hpp"
#include "http_client.hpp"
#include "pn/bytes/codec.hpp"
#include "pn/scp03/aes.hpp"
#include "pn/station/connect_action.hpp"
#include "pn/station/dev_profile_config.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_config.hpp"
#include "secret_json.hpp"

namespace pn::station {
namespace {

using testing::describe;
using testing::FreedCopy;
using testing::FreedMemoryWatch;

// No two share a run of 8 characters.
constexpr std::string_view kAccess = "acc-6d1f0c52a9e34b7f8a1c2d3e4f506172";
constexpr std::string_view kRefresh = "ref-0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d";
constexpr std::string_view kAccess2 = "acc2-7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d";
constexpr std::string_view kRefresh2 = "ref2-1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e";
constexpr std::string_view kSeed = "c2VlZC1tYXJrZXItNWE2YjdjOGQ5ZTBmMWEyYjNjNGQ=";
constexpr std::string_view kConstant = "5a17c0de9b8a7f6e5d4c3b2a19081726";
constexpr std::string_view kKey = "7e57ab1e0c0ffee0d15ea5e0b01dface";

HttpResponse answer(std::string_view body) {
    HttpResponse response;
    response.status = 200;
    response.body.assign(body.begin(), body.end());
    return response;
}

// Hands out prepared answers and keeps nothing of the requests.
class ScriptedTransport final : public HttpTransport {
  public:
    explicit ScriptedTransport(std::deque<HttpResponse>& answers) : answers_(answers) {}
    std::expected<HttpResponse, std::string> perform(const HttpRequest& /*request*/) override {
        HttpResponse next = std::move(answers_.front());
        answers_.pop_front();
        return next;
    }

  private:
    std::deque<HttpResponse>& answers_;
};

// What the JSON reader leaves of `text` by itself, building nothing (its record of the raw
// token text).
std::vector<FreedCopy> json_reader_leftovers(std::string_view text,
                                             std::initializer_list<std::string_view> secrets) {
    FreedMemoryWatch watch(secrets);
    const bool valid = SecretJson::accept(text);
    auto found = watch.finish();
    EXPECT_TRUE(valid);
    return found;
}

void wipe_document(toml::node& node) {
    if (auto* table = node.as_table()) {
        for (auto&& [key, value] : *table) {
            wipe_document(value);
        }
    } else if (auto* array = node.as_array()) {
        for (auto& value : *array) {
            wipe_document(value);
        }
    } else if (auto* text = node.as_string()) {
        std::string& value = text->get();
        value.assign(value.size(), '\0');
    }
}

// What the TOML reader leaves of `text` by itself once its document's strings are wiped.
std::vector<FreedCopy> toml_reader_leftovers(std::string_view text,
                                             std::initializer_list<std::string_view> secrets) {
    FreedMemoryWatch watch(secrets);
    {
        toml::table doc = toml::parse(text);
        wipe_document(doc);
    }
    return watch.finish();
}

void append(std::vector<FreedCopy>& to, const std::vector<FreedCopy>& more) {
    to.insert(to.end(), more.begin(), more.end());
    std::sort(to.begin(), to.end());
}

TEST(FreedMemory, TokensOfLoginRefreshAndTheReleasedClientAreWiped) {
    // A login, a refresh that replaces both tokens, and the client's release leave no token in
    // freed memory beyond what the JSON reader leaves of the two answers by itself.
    const std::string login = fmt::format(
        R"({{"access_token":"{}","refresh_token":"{}","expires_in":60}})", kAccess, kRefresh);
    const std::string refresh =
        fmt::format(R"({{"access_token":"{}","refresh_token":"{}"}})", kAccess2, kRefresh2);
    const auto secrets = {kAccess, kRefresh, kAccess2, kRefresh2};
    auto allowed = json_reader_leftovers(login, secrets);
    append(allowed, json_reader_leftovers(refresh, secrets));

    std::deque<HttpResponse> answers;
    answers.push_back(answer(login));
    answers.push_back(answer(refresh));
    auto client = std::make_unique<VopaClient>();
    client->token_url = "https://idp.test/token";
    client->client_id = "station";
    client->http = std::make_unique<ScriptedTransport>(answers);

    FreedMemoryWatch watch(secrets);
    const bool logged_in = iam_login(*client).has_value();
    const bool refreshed = iam_refresh(*client).has_value();
    const bool replaced = client->access_token == kAccess2 && client->refresh_token == kRefresh2;
    client.reset();
    const std::size_t freed = watch.freed_blocks();
    const auto found = watch.finish();

    ASSERT_TRUE(logged_in && refreshed && replaced);
    EXPECT_GT(freed, 10u);
    EXPECT_EQ(found, allowed) << "found: " << describe(found) << "\nallowed: " << describe(allowed);
}

TEST(FreedMemory, SeedAnswerAndTokenHeaderAreWiped) {
    // A seed request (its token header included) and the released answer leave no seed or
    // token in freed memory beyond what the JSON reader leaves of the answer by itself.
    const std::string body = fmt::format(R"({{"seed":"{}","seedUUID":"u-1"}})", kSeed);
    const auto secrets = {kSeed, kAccess};
    const auto allowed = json_reader_leftovers(body, secrets);

    std::deque<HttpResponse> answers;
    answers.push_back(answer(body));
    VopaClient client;
    client.base_url = "https://vopa.test/vopa";
    client.access_token = kAccess;
    client.expires_at = Clock::now() + std::chrono::hours(1);
    client.http = std::make_unique<ScriptedTransport>(answers);
    auto shared = std::make_unique<LockedVopaClient>(std::move(client));

    FreedMemoryWatch watch(secrets);
    bool received = false;
    {
        const auto seed = request_seed(*shared);
        received = seed.has_value() && seed->seed == kSeed;
    }
    shared.reset();
    const auto found = watch.finish();

    ASSERT_TRUE(received);
    EXPECT_EQ(found, allowed) << "found: " << describe(found) << "\nallowed: " << describe(allowed);
}

TEST(FreedMemory, DerivationConstantOfTheConfigurationIsWiped) {
    // The parsed configuration document and the released record leave no part of the constant
    // beyond what the TOML reader leaves by itself.
    const std::string text = fmt::format(
        "iam_base_url = \"https://idp.test\"\niam_client_id = \"c\"\niam_realm = \"r\"\n"
        "ca_certificate_path = \"a\"\nclient_certificate_path = \"b\"\nclient_key_path = \"k\"\n"
        "http_timeout_ms = 1\n[vopa]\nurl = \"https://vopa.test\"\n"
        "seed_derivation_constant = \"{}\"\n",
        kConstant);
    const auto allowed = toml_reader_leftovers(text, {kConstant});

    FreedMemoryWatch watch({kConstant});
    bool parsed = false;
    {
        const auto config = parse_vopa_config(text);
        parsed = config.has_value();
    }
    const auto found = watch.finish();

    ASSERT_TRUE(parsed);
    EXPECT_EQ(found, allowed) << "found: " << describe(found) << "\nallowed: " << describe(allowed);
}

TEST(FreedMemory, ConfigurationFileReadLeavesNoCopyOfTheConstant) {
    // Reading the configuration file and releasing its text leave no part of the constant in
    // freed memory, C heap included: no stdio buffer or reader's scratch keeps a copy.
    const auto path = std::filesystem::temp_directory_path() /
                      ("pn-wipe-config-" + std::to_string(::getpid()) + ".toml");
    const std::string text = fmt::format("[vopa]\nseed_derivation_constant = \"{}\"\n", kConstant);
    std::ofstream(path, std::ios::binary) << text;

    FreedMemoryWatch watch({kConstant});
    bool read = false;
    {
        const auto config = read_config_text(path.string());
        read = config.has_value() && config->size() == text.size();
    }
    const auto found = watch.finish();
    std::filesystem::remove(path);

    ASSERT_TRUE(read);
    EXPECT_GT(watch.freed_blocks(), 0u);  // the text's own buffer at least
    EXPECT_TRUE(found.empty()) << "found: " << describe(found);
}

TEST(FreedMemory, KeyTextsOfTheDeviceProfilesAreWiped) {
    // Reading the profiles leaves no part of a key's hex text beyond what the TOML reader
    // leaves by itself.
    const std::string text = fmt::format(
        "[[profiles]]\nlabel = \"p\"\nqzt_id = \"c7e3\"\ns_enc = \"{0}\"\ns_mac = \"{0}\"\n"
        "s_dek = \"{0}\"\n",
        kKey);
    const auto allowed = toml_reader_leftovers(text, {kKey});

    FreedMemoryWatch watch({kKey});
    bool parsed = false;
    {
        const auto profiles = parse_dev_profiles(text);
        parsed = profiles.has_value() && profiles->size() == 1;
    }
    const auto found = watch.finish();

    ASSERT_TRUE(parsed);
    EXPECT_EQ(found, allowed) << "found: " << describe(found) << "\nallowed: " << describe(allowed);
}

TEST(FreedMemory, RequestsResponsesAndTheirTextsAreWiped) {
    // The form body is built in a buffer of its final size; a request releases its form and
    // header values; a response its body, grown while received, and its header values; the
    // body's text is built at its final size also when invalid bytes widen it.
    HttpRequest request{HttpMethod::Post,
                        "https://idp.test/token",
                        {{"grant_type", "refresh_token"}, {"refresh_token", std::string(kRefresh)}},
                        {{"x-corvane-token", std::string(kAccess)}}};
    pn::bytes::Bytes chunk(kAccess.begin(), kAccess.end());
    pn::bytes::Bytes widened(kSeed.begin(), kSeed.end());
    widened.insert(widened.end(), 60, 0xFF);
    std::vector<std::string> values(12, std::string(kRefresh));

    FreedMemoryWatch watch({kAccess, kRefresh, kSeed});
    std::string form = form_encode(request.form);
    const bool encoded = form.find(kRefresh.substr(8)) != std::string::npos;
    bytes::wipe_string(form);
    { const HttpRequest released = std::move(request); }
    {
        HttpResponse response;
        for (int i = 0; i < 40; ++i) {
            response.append_body(chunk);
        }
        for (auto& value : values) {
            response.headers.emplace_back("set-cookie", std::move(value));
        }
        std::string text = bytes::utf8_lossy(widened);
        bytes::wipe_string(text);
    }
    const auto found = watch.finish();

    ASSERT_TRUE(encoded);
    EXPECT_TRUE(found.empty()) << describe(found);
}

TEST(FreedMemory, SecretStringsAndDocumentsWipeWhatTheyFree) {
    // The document type for token and seed answers wipes its strings, also the blocks a string
    // leaves when it grows.
    FreedMemoryWatch watch({kAccess});
    {
        SecretString grown;
        for (const char c : kAccess) {
            grown.push_back(c);
        }
        SecretJson doc = SecretJson::object();
        doc["token"] = grown;
        doc["list"] = SecretJson::array({grown, grown});
    }
    const auto found = watch.finish();
    EXPECT_TRUE(found.empty()) << describe(found);
}

TEST(FreedMemory, PaddingLeavesNoCopyOfTheData) {
    // ISO 9797-1 method 2 padding builds its result at the final size.
    const pn::bytes::Bytes data(kConstant.begin(), kConstant.end());
    FreedMemoryWatch watch({kConstant});
    {
        pn::bytes::Bytes padded = scp03::pad_iso9797_m2(data);
        bytes::secure_wipe(padded.data(), padded.size());
    }
    const auto found = watch.finish();
    EXPECT_TRUE(found.empty()) << describe(found);
}

}  // namespace
}  // namespace pn::station
