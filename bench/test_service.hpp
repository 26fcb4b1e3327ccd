// What the benchmarks share to reach the live test key service: a station context made as the
// connect action makes it (configuration, login, seed, container key), with the HTTPS exchanges
// of the connection timed. Failures throw: a benchmark stops at once with the reason.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>

#include "pn/station/connect_action.hpp"
#include "pn/station/station_context.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_config.hpp"
#include "support/keyservice_control.hpp"
#include "support/recording_http.hpp"

namespace pn::bench {

struct TestServiceSession {
    // Everything but the step list and the usage-report switch, which are the caller's.
    station::StationContext context;
    station::testing::RecordingHttp* http = nullptr;
};

// Resets the test service, connects and derives the container key.
inline TestServiceSession connect_test_service() {
    namespace testing = station::testing;
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    testing::KeyServiceControl().reset();
    auto config = station::parse_vopa_config(
        testing::read_text(testing::keyservice_file("vopa-config.toml")));
    if (!config) {
        throw std::runtime_error("configuration: " + config.error());
    }
    station::VopaConnectParams p = station::connect_params(
        *config, testing::read_text(testing::keyservice_file("passphrase.txt")));
    auto connection = station::connect_vopa(std::move(p));
    if (!connection) {
        throw std::runtime_error("connect: " + connection.error());
    }
    TestServiceSession session;
    session.http = testing::install_recording_http(*connection->client);
    if (session.http == nullptr) {
        throw std::runtime_error("connect: no client to time");
    }
    const auto seed = station::request_seed(*connection->client);
    if (!seed) {
        throw std::runtime_error("seed: " + seed.error());
    }
    auto key = station::derive_seed_keys(seed->seed, config->vopa.seed_derivation_constant);
    if (!key) {
        throw std::runtime_error("container key: " + key.error());
    }
    auto& context = session.context;
    context.seed_uuid = seed->seed_uuid;
    context.station_id = config->vopa.station_id;
    context.container_type_id = config->vopa.container_type_id;
    context.key_bundle_type = config->vopa.key_bundle_type;
    context.signing_pubkey_path = testing::keyservice_file("signing-pubkey.pem");
    context.connection = *connection;
    context.container_key = *key;
    return session;
}

}  // namespace pn::bench
