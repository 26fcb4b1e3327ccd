// Operating-system services of the transport that are not PC/SC.
#pragma once

#include <cstddef>

namespace pn::transport::platform {

// Names the calling thread as debuggers and process listings show it (at most 15 characters
// are kept on Linux).
void name_current_thread(const char* name);

// Overwrites the bytes with zeros; the compiler may not drop it as a dead store.
void secure_zero(void* data, std::size_t size);

}  // namespace pn::transport::platform
