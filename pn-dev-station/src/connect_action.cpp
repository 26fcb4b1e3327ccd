/*
 * Turns the configuration path and passphrase held in StationApp into a live connection and
 * derived seed keys. try_connect trims the path, reads the file as UTF-8 text, parses it and
 * copies the station fields into the app. It then connects with parameters from connect_params,
 * requests a seed, derives keys from it and publishes the result to the shared context. Every
 * failure stops at its step and leaves its message in app.error.
 */
#include "pn/station/connect_action.hpp"

#include <fmt/format.h>

#include "file_read.hpp"
#include "pn/bytes/codec.hpp"
#include "pn/station/container_parser.hpp"

namespace pn::station {
namespace {

// A view over the bytes, not a copy: it is valid only while `bytes` lives and stays unchanged.
std::string_view as_text(const pn::bytes::SecureBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Valid UTF-8 gets Unicode white-space trimming. Anything else only has the six ASCII blanks
// stripped, so the Unicode trimmer only ever sees valid UTF-8. All-blank text gives an empty view.
std::string_view trim_text(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (pn::bytes::is_valid_utf8({bytes, text.size()})) {
        return pn::bytes::trim_unicode_whitespace(text);
    }
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    // Example: "  a.toml\n" gives first 2 and last 7, so substr(2, 6) yields "a.toml".
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::expected<pn::bytes::SecureBytes, std::string> read_config_text(const std::string& path) {
    auto text = platform::read_small_file(path);
    if (!text) {
        return std::unexpected(fmt::format("read {}: {}", path, text.error()));
    }
    if (!pn::bytes::is_valid_utf8(text->view())) {
        return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path));
    }
    return text;
}

VopaConnectParams connect_params(const VopaConfig& config, std::string_view passphrase) {
    VopaConnectParams params;
    params.token_url = token_url_of(config);
    params.client_id = config.iam_client_id;
    params.base_url = base_url_of(config);
    params.ca_certificate_path = config.ca_certificate_path;
    params.client_certificate_path = config.client_certificate_path;
    params.client_key_path = config.client_key_path;
    params.passphrase = pn::bytes::SecureBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()));
    params.timeout = std::chrono::milliseconds(config.http_timeout_ms);
    params.accept_invalid_certs = config.accept_invalid_certs;
    return params;
}

void try_connect(StationApp& app) {
    const std::string path(trim_text(app.config_path.view()));
    auto text = read_config_text(path);
    if (!text) {
        app.error = fmt::format("Config parse error: {}", text.error());
        return;
    }
    auto config = parse_vopa_config(as_text(*text));
    // The file's contents are cleared as soon as parsing ends, whether or not it succeeded.
    text->clear();
    if (!config) {
        app.error = fmt::format("Config parse error: TOML parse: {}", config.error());
        return;
    }
    app.station_id = config->vopa.station_id;
    app.container_type_id = config->vopa.container_type_id;
    app.key_bundle_type = config->vopa.key_bundle_type;
    app.signing_pubkey_path = config->signing_pubkey_path;

    VopaConnectParams params = connect_params(*config, app.passphrase.view());
    app.status = "Connecting to Corvane...";
    auto connection = connect_vopa(std::move(params));
    if (!connection) {
        app.error = connection.error();
        app.status.clear();
        return;
    }
    app.connection = *std::move(connection);
    app.error.reset();

    const VopaConnection temporary = *app.connection;
    auto seed = request_seed(*temporary.client);
    if (!seed) {
        app.error = seed.error();
        return;
    }
    app.seed = pn::bytes::SecureBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(seed->seed.data()), seed->seed.size()));
    // The seed now lives in app.seed, and the response's own bytes are wiped.
    pn::bytes::secure_wipe(seed->seed.data(), seed->seed.size());
    app.seed_uuid = seed->seed_uuid;

    auto key = derive_seed_keys(as_text(app.seed), config->vopa.seed_derivation_constant);
    if (!key) {
        app.status = fmt::format("Seed received, KDF failed: {}", key.error());
        app.error = fmt::format("KDF: {}", key.error());
        return;
    }
    app.status = "Connecting to Corvane... CONNECTED";
    app.error.reset();

    // Published only after the keys are derived, so the shared context never gets a seed without
    // keys.
    app.shared_context->publish(StationContext{
        app.seed_uuid, app.station_id, app.container_type_id, app.key_bundle_type,
        app.signing_pubkey_path, *app.connection, app.steps, app.report_usage_enabled, *key});
}

}  // namespace pn::station
