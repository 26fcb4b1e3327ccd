// The connect action: runs on the UI thread and blocks it. Reads the configuration file, connects
// to the key service, fetches the seed, derives the container key and publishes the station
// context. Its results are only the StationApp's fields (status, error, connection, seed, the
// configuration values and the published context); it logs nothing itself.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pn/bytes/secure.hpp"
#include "pn/station/app_state.hpp"
#include "pn/station/vopa_client.hpp"
#include "pn/station/vopa_config.hpp"

namespace pn::station {

// The text without white space at either end.
std::string_view trim_text(std::string_view text);

// The whole file, checked to be UTF-8, in a buffer that is wiped when released (the file holds
// the derivation constant). Fails with "read {path}: {why}": the system's text, "not a regular
// file" or "larger than 1 MiB".
std::expected<pn::bytes::SecureBytes, std::string> read_config_text(const std::string& path);

// The connection parameters for a parsed file and the typed passphrase (copied into a wiping
// buffer).
VopaConnectParams connect_params(const VopaConfig& config, std::string_view passphrase);

// One complete attempt; see the header comment. Failures:
//   file unreadable or not UTF-8: error "Config parse error: read {}: {}", status unchanged;
//   TOML or mapping: error "Config parse error: TOML parse: {}", status unchanged;
//   connect_vopa: error its text, status empty, not connected;
//   request_seed: error its text, status "Connecting to Corvane...", connected without context;
//   derive_seed_keys: error "KDF: {}", status "Seed received, KDF failed: {}".
// Success: status "Connecting to Corvane... CONNECTED", no error, the context in the slot.
void try_connect(StationApp& app);

}  // namespace pn::station
