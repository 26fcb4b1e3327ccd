// A key service that answers every container request with a container for the fob's session
// keys, derived from the challenges in the request as the service does, and signed with the given
// key; any other request gets 404.
#pragma once

#include <openssl/evp.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "../container_fixture.hpp"
#include "pn/station/station_context.hpp"
#include "pn/station/steps.hpp"
#include "pn/station/vopa_client.hpp"
#include "scripted_fob.hpp"

namespace pn::station::testing {

class ContainerService final : public HttpTransport {
  public:
    ContainerService(Bytes k_enc, Bytes k_mac, EVP_PKEY* signing_key)
        : k_enc_(std::move(k_enc)), k_mac_(std::move(k_mac)), signing_key_(signing_key) {}

    std::expected<HttpResponse, std::string> perform(const HttpRequest& request) override {
        HttpResponse response;
        if (!request.url.ends_with("/cryptoContainers")) {
            response.status = 404;
            return response;
        }
        std::string extra;
        for (const auto& [name, value] : request.form) {
            if (name == "extra") {
                extra = value;
            }
        }
        const auto json = nlohmann::json::parse(extra);
        Bytes context = unhex(json["scp03"]["host_challenge"].get<std::string>());
        const Bytes card = unhex(json["scp03"]["card_challenge"].get<std::string>());
        context.insert(context.end(), card.begin(), card.end());

        PayloadSpec payload;
        payload.fields = {
            unhex("04f364f29e7ee6"),                // UID
            Bytes{'D', 'E', 'S', 'N'},              // DESN
            Bytes{'S', 'P', 'I', 'D'},              // SPID
            Bytes{0x01},                            // authenticated
            scp03_kdf(k_enc_, 0x04, 128, context),  // S-ENC
            scp03_kdf(k_mac_, 0x06, 128, context),  // S-MAC
            scp03_kdf(k_mac_, 0x07, 128, context),  // S-RMAC
            Bytes(8, 0x00),                         // host cryptogram
        };
        ContainerSpec spec;
        spec.payload = aes256_cbc(test_container_key(), build_payload(payload), true);
        spec.signature = Bytes(256, 0);
        const Bytes unsigned_raw = build_container(spec);
        spec.signature =
            sign_pkcs1_sha256(signing_key_, Bytes(unsigned_raw.begin(), unsigned_raw.end() - 256));
        response.status = 201;
        response.body = build_container(spec);
        return response;
    }

  private:
    Bytes k_enc_;
    Bytes k_mac_;
    EVP_PKEY* signing_key_;
};

// A published context whose key service is `http`: logged in, with the test container key and
// the signing key's public half at `pubkey_path`.
inline StationContext service_context(std::unique_ptr<HttpTransport> http,
                                      std::string pubkey_path) {
    VopaClient client;
    client.base_url = "https://vopa.test/vopa";
    client.access_token = "tok";
    client.expires_at = Clock::now() + std::chrono::hours(1);
    client.http = std::move(http);
    StationContext context;
    context.connection.client = std::make_shared<LockedVopaClient>(std::move(client));
    context.seed_uuid = "seed";
    context.station_id = "TPS-01";
    context.container_type_id = "type";
    context.key_bundle_type = "bundle";
    context.signing_pubkey_path = std::move(pubkey_path);
    context.steps = make_step_list();
    const auto key = test_container_key();
    context.container_key = ContainerKey(std::span<const std::uint8_t, 32>(key));
    return context;
}

// service_context with a ContainerService for a fob with these static keys.
inline StationContext container_service_context(Bytes k_enc, Bytes k_mac, EVP_PKEY* signing_key,
                                                std::string pubkey_path) {
    return service_context(
        std::make_unique<ContainerService>(std::move(k_enc), std::move(k_mac), signing_key),
        std::move(pubkey_path));
}

}  // namespace pn::station::testing
