#include <windows.h>

#include <string>

#include "platform.hpp"

namespace pn::transport::platform {

void name_current_thread(const char* name) {
    // Thread names are wide strings here; the names given are ASCII.
    const std::string narrow(name);
    const std::wstring wide(narrow.begin(), narrow.end());
    // A name that cannot be set is not worth failing over.
    static_cast<void>(::SetThreadDescription(::GetCurrentThread(), wide.c_str()));
}

}  // namespace pn::transport::platform
