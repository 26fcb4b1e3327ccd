#include "support/keyservice_control.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

#include "pn/bytes/bytes.hpp"

namespace pn::station::testing {
namespace {

// Reads hex two characters at a time. A trailing unpaired character is ignored, and std::stoi
// throws std::invalid_argument on a pair with no leading hex digit.
std::vector<std::uint8_t> unhex(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<std::uint8_t> aes_cmac(const std::vector<std::uint8_t>& key,
                                   const std::vector<std::uint8_t>& data) {
    // CMAC is fetched with AES-128-CBC as its cipher, so EVP_MAC_init expects a 16-byte key.
    std::unique_ptr<EVP_MAC, decltype(&::EVP_MAC_free)> mac(
        ::EVP_MAC_fetch(nullptr, "CMAC", nullptr), &::EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&::EVP_MAC_CTX_free)> ctx(::EVP_MAC_CTX_new(mac.get()),
                                                                    &::EVP_MAC_CTX_free);
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                                 OSSL_PARAM_construct_end()};
    std::vector<std::uint8_t> out(16);
    std::size_t length = 0;
    if (::EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        ::EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        ::EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1) {
        // The failure is non-fatal, and the 16-byte buffer is returned anyway, so the caller
        // continues with whatever it holds.
        ADD_FAILURE() << "AES-CMAC failed";
    }
    return out;
}

// SCP03 derivation: 11 zero bytes, constant, 00, length in bits (2 bytes), counter 01, context.
std::vector<std::uint8_t> scp03_derive(const std::vector<std::uint8_t>& key, std::uint8_t constant,
                                       std::uint16_t bits, const std::vector<std::uint8_t>& host,
                                       const std::vector<std::uint8_t>& card) {
    // The fixed prefix is 16 bytes: 11 zeros, constant, 00, two length bytes and counter 01. For
    // example, bits=128 writes 0x00 0x80, and bits=64 writes 0x00 0x40.
    std::vector<std::uint8_t> data(11, 0);
    data.push_back(constant);
    data.push_back(0);
    data.push_back(static_cast<std::uint8_t>(bits >> 8));
    data.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    data.push_back(1);
    data.insert(data.end(), host.begin(), host.end());
    data.insert(data.end(), card.begin(), card.end());
    auto out = aes_cmac(key, data);
    // 128 bits keeps the whole 16-byte CMAC, and 64 bits keeps its first 8 bytes.
    out.resize(bits / 8);
    return out;
}

// A libcurl write callback. Returning the full size*count tells curl every byte was taken; any
// other return would abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

// PN_TEST_WORK_DIR is a compile-time macro, so the folder is fixed when the tests are built.
std::string keyservice_dir() {
    return std::string(PN_TEST_WORK_DIR) + "/keyservice";
}
std::string keyservice_file(const std::string& name) {
    return keyservice_dir() + "/" + name;
}

// Reads in binary mode in 4096-byte chunks. A file that cannot be opened yields an empty string
// rather than an error.
std::string read_text(const std::string& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return text;
    }
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        text.append(chunk.data(), n);
    }
    std::fclose(file);
    return text;
}

KeyServiceControl::KeyServiceControl()
    : base_("http://127.0.0.1:" + read_text(keyservice_file("control-port"))) {}

nlohmann::json KeyServiceControl::call(const std::string& method, const std::string& path,
                                       const std::string& body) {
    // A fresh easy handle per call. The unique_ptr cleans it up on every return path.
    std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> h(::curl_easy_init(),
                                                            &::curl_easy_cleanup);
    std::string answer;
    const std::string url = base_ + path;
    ::curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    ::curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 5000L);
    ::curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body);
    ::curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
    // Without POSTFIELDS curl issues a GET, which is what log and state rely on.
    if (method == "POST") {
        ::curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    }
    const CURLcode code = ::curl_easy_perform(h.get());
    long status = 0;
    ::curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // Anything but a completed transfer with status 200 fails the test non-fatally and returns a
    // null JSON value, so callers continue.
    if (code != CURLE_OK || status != 200) {
        ADD_FAILURE() << "control " << method << " " << path << ": " << ::curl_easy_strerror(code)
                      << " " << status << " " << answer;
        return nlohmann::json();
    }
    // Parsing does not throw: an empty or malformed 200 body yields a discarded JSON value.
    return nlohmann::json::parse(answer, nullptr, false);
}

void KeyServiceControl::reset() {
    // The returned JSON is dropped. A refusal shows only as the failure that call records.
    call("POST", "/reset", "{}");
}
void KeyServiceControl::faults(const nlohmann::json& switches) {
    call("POST", "/faults", switches.dump());
}
void KeyServiceControl::revoke() {
    call("POST", "/revoke", "{}");
}
nlohmann::json KeyServiceControl::log() {
    return call("GET", "/log", "");
}
nlohmann::json KeyServiceControl::state() {
    return call("GET", "/state", "");
}

// at() throws std::out_of_range for an index past the list. An unreadable file gives empty text,
// which parse rejects by throwing.
TestFob test_fob(std::size_t index) {
    const auto fobs =
        nlohmann::json::parse(read_text(std::string(PN_SOURCE_DIR) + "/testing/data/fobs.json"));
    const auto& fob = fobs.at("fobs").at(index);
    return TestFob{fob.at("uid").get<std::string>(), fob.at("qzt_id").get<std::string>(),
                   fob.at("key_version").get<std::string>(),
                   unhex(fob.at("static_keys").at("mac").get<std::string>())};
}

std::string extra_for(const TestFob& fob, const std::vector<std::uint8_t>& host_challenge,
                      const std::vector<std::uint8_t>& card_challenge) {
    // The session key comes from the static MAC key with constant 0x06 at 128 bits, and the
    // cryptogram comes from that session key with constant 0x00 at 64 bits, giving 8 bytes.
    const auto s_mac = scp03_derive(fob.static_mac, 0x06, 128, host_challenge, card_challenge);
    const auto cryptogram = scp03_derive(s_mac, 0x00, 64, host_challenge, card_challenge);
    std::string qzt = fob.qzt_id;
    for (auto& c : qzt) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    nlohmann::json extra;  // std::map members: keys come out in byte order, compact
    // key_version is hex in the data file and decimal text here. For example, "20" becomes "32".
    extra["fob"] = {{"key_version", std::to_string(std::stoi(fob.key_version, nullptr, 16))},
                    {"qzt", qzt},
                    {"uid", fob.uid}};
    extra["keyBundleType"] = "dev";
    extra["scp03"] = {{"card_challenge", pn::bytes::to_hex(card_challenge)},
                      {"card_cryptogram", pn::bytes::to_hex(cryptogram)},
                      {"host_challenge", pn::bytes::to_hex(host_challenge)},
                      {"sequence_counter", "000001"}};
    extra["station_id"] = "TPS-01";
    // Uses the first 8 UID characters, or the whole UID if shorter, plus the current time in
    // seconds, so two calls in the same second give the same id.
    extra["transaction_id"] =
        "TPS-01-" + fob.uid.substr(0, 8) + "-" + std::to_string(std::time(nullptr));
    return extra.dump();
}

}  // namespace pn::station::testing
