#include <pthread.h>

#include "platform.hpp"

namespace pn::station::platform {

void name_current_thread(const char* name) {
    static_cast<void>(::pthread_setname_np(::pthread_self(), name));  // cosmetic: failure ignored
}

}  // namespace pn::station::platform
