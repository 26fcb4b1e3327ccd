#include "platform.hpp"

#include <pthread.h>

#include <cstring>

namespace pn::transport::platform {

void name_current_thread(const char* name) {
    // A name that does not fit is not worth failing over.
    static_cast<void>(::pthread_setname_np(::pthread_self(), name));
}

void secure_zero(void* data, std::size_t size) {
    if (size > 0) {
        ::explicit_bzero(data, size);
    }
}

}  // namespace pn::transport::platform
