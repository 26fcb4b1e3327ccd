// What a key-service connection is built from: the service settings of the configuration file
// and the operator's key passphrase. Read by the TLS identity set-up and by connect_vopa.
#pragma once

#include <chrono>
#include <string>

#include "pn/bytes/secure.hpp"

namespace pn::station {

// Built by the connect action from VopaConfig and the passphrase.
struct VopaConnectParams {
    std::string token_url;
    std::string client_id;
    std::string base_url;
    std::string ca_certificate_path;
    std::string client_certificate_path;
    std::string client_key_path;
    pn::bytes::SecureBytes passphrase;     // UTF-8 bytes; may be empty
    std::chrono::milliseconds timeout{0};  // 0 stands for kDefaultHttpTimeout
    bool accept_invalid_certs = false;
};

}  // namespace pn::station
