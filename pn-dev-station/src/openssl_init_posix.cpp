#include "openssl_init.hpp"

namespace pn::station::platform {

void init_openssl() {
    // The system's configuration stays: OpenSSL and libcurl load it on their first use.
}

}  // namespace pn::station::platform
