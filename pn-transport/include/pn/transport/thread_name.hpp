// Thread names as debuggers and process listings show them: one home for every layer's threads.
#pragma once

namespace pn::transport::platform {

// Names the calling thread (Linux keeps at most 15 characters). Cosmetic: a failure is ignored.
void name_current_thread(const char* name);

}  // namespace pn::transport::platform
