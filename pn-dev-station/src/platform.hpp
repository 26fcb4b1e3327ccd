// Operating-system services of the station that the standard library does not offer.
#pragma once

namespace pn::station::platform {

// Names the calling thread as debuggers and process listings show it (Linux keeps at most 15
// characters).
void name_current_thread(const char* name);

}  // namespace pn::station::platform
