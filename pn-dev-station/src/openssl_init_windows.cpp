#include <openssl/crypto.h>

#include "openssl_init.hpp"

namespace pn::station::platform {

void init_openssl() {
    // Marks the configuration step done without reading a file; OPENSSL_INIT_LOAD_CONFIG later
    // finds it done.
    static_cast<void>(::OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr));
}

}  // namespace pn::station::platform
