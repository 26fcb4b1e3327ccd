// The seed request's JSON answer (a 2xx body), through the whole request with a stand-in HTTP
// exchange. Its error texts never repeat a value (the seed is a secret).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "no_echo.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_http.hpp"

namespace {

class FixedAnswer final : public pn::station::HttpTransport {
  public:
    explicit FixedAnswer(pn::bytes::ByteView body) : body_(body.begin(), body.end()) {}
    std::expected<pn::station::HttpResponse, std::string> perform(
        const pn::station::HttpRequest& /*request*/) override {
        pn::station::HttpResponse response;
        response.status = 200;
        response.headers.push_back({"content-type", "application/json"});
        response.body = body_;
        return response;
    }

  private:
    pn::bytes::Bytes body_;
};

// The seed request answered with `body`: nothing on success, else the error text.
std::optional<std::string> seed_error(std::string_view body) {
    pn::station::VopaClient client;
    client.base_url = "https://keyservice.invalid";
    client.token_url = "https://iam.invalid/token";
    client.client_id = "station";
    client.access_token = "access";
    client.expires_at = pn::station::Clock::now() + std::chrono::hours(1);
    client.http = std::make_unique<FixedAnswer>(
        pn::bytes::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    pn::station::LockedVopaClient locked(std::move(client));
    auto seed = pn::station::request_seed(locked);
    return seed ? std::optional<std::string>() : std::optional(std::move(seed.error()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    setenv("PN_LOG", "", 1);  // the request logs; the fuzzer's output stays readable
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (const auto error = seed_error(body)) {
        // The members of the answer, as the reader names them.
        static constexpr std::array<std::string_view, 2> kMembers = {"seed", "seedUUID"};
        pn::fuzz::expect_no_echo(body, *error, kMembers, seed_error);
    }
    return 0;
}
