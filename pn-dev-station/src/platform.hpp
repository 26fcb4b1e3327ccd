// Operating-system services of the station that the standard library does not offer.
#pragma once

#include "pn/transport/thread_name.hpp"

namespace pn::station::platform {

// The job, dispatch and monitor threads are named as the transport names its own.
using pn::transport::platform::name_current_thread;

}  // namespace pn::station::platform
