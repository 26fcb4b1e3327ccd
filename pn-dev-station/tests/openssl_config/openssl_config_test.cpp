// Whether the station lets an OpenSSL configuration file in. OpenSSL reads its configuration once
// per process, so this check is a program of its own, run once per way into the station.
// OPENSSL_CONF names the file, written here: its default properties ask for a provider that does
// not exist, so where it is loaded no algorithm can be fetched. Arguments: what the platform must
// do with the file, "ignored" (Windows: no file is read) or "loaded" (elsewhere: the system's
// configuration stays); and the station's first use of OpenSSL, "app" (the station's state is
// made) or "http" (a key-service client is made, which initialises libcurl).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "http_client.hpp"
#include "pn/station/app_state.hpp"

namespace {

bool g_expect_loaded = false;
bool g_through_app = false;

constexpr std::string_view kCanary = R"(openssl_conf = openssl_init

[openssl_init]
alg_section = evp_properties

[evp_properties]
default_properties = "provider=nonexistent"
)";

struct MdFree {
    void operator()(EVP_MD* md) const { ::EVP_MD_free(md); }
};
struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* ctx) const { ::OSSL_LIB_CTX_free(ctx); }
};

bool sha256_fetches(OSSL_LIB_CTX* ctx) {
    const std::unique_ptr<EVP_MD, MdFree> md(::EVP_MD_fetch(ctx, "SHA256", nullptr));
    return md != nullptr;
}

TEST(OpenSslConfig, TheStationDecidesWhetherTheConfigurationFileIsRead) {
    // On Windows SHA-256 still fetches after libcurl and OpenSSL were asked to load the
    // configuration; elsewhere the file's setting is in force.
    const char* path = std::getenv("OPENSSL_CONF");
    ASSERT_NE(path, nullptr) << "OPENSSL_CONF names the file to write";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << kCanary;
        ASSERT_TRUE(out.good()) << path;
    }

    std::unique_ptr<pn::station::StationApp> app;
    if (g_through_app) {
        pn::station::AppOptions options;
        options.start_thread = [](std::function<void()>) -> std::thread {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        };
        app =
            pn::station::create_app(std::make_shared<pn::station::LogBuffer>(), std::move(options));
        ASSERT_EQ(::curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    } else {
        pn::station::TlsMaterial material;
        material.timeout = std::chrono::seconds(1);
        ASSERT_TRUE(pn::station::make_curl_transport(std::move(material)).has_value());
    }
    // What libcurl's init asks for, and what OpenSSL's own first fetch asks for.
    ASSERT_EQ(::OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    ASSERT_EQ(::OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr), 1);
    EXPECT_EQ(sha256_fetches(nullptr), !g_expect_loaded);

    // The file has its effect wherever it is loaded: a library context of its own.
    const std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> ctx(::OSSL_LIB_CTX_new());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(::OSSL_LIB_CTX_load_config(ctx.get(), path), 1);
    EXPECT_FALSE(sha256_fetches(ctx.get()));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string_view expect = argc == 3 ? argv[1] : "";
    const std::string_view entry = argc == 3 ? argv[2] : "";
    if ((expect != "loaded" && expect != "ignored") || (entry != "app" && entry != "http")) {
        std::fprintf(stderr, "usage: %s loaded|ignored app|http\n", argv[0]);
        return 2;
    }
    g_expect_loaded = expect == "loaded";
    g_through_app = entry == "app";
    return RUN_ALL_TESTS();
}
