#include <pthread.h>

#include "pn/transport/thread_name.hpp"

namespace pn::transport::platform {

void name_current_thread(const char* name) {
    // A name that does not fit is not worth failing over.
    static_cast<void>(::pthread_setname_np(::pthread_self(), name));
}

}  // namespace pn::transport::platform
