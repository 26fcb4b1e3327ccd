// Operating-system services of the transport that are not PC/SC.
#pragma once

#include <cstddef>

namespace pn::transport::platform {

// Names the calling thread as debuggers and process listings show it (at most 15 characters
// are kept on Linux).
void name_current_thread(const char* name);

}  // namespace pn::transport::platform
