#include <windows.h>

#include "pn/transport/platform_text.hpp"
#include "pn/transport/thread_name.hpp"

namespace pn::transport::platform {

void name_current_thread(const char* name) {
    // SetThreadDescription (Windows 10 1607 on) is looked up, as the compiler's headers do not
    // all declare it. A name that cannot be set is not worth failing over.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        const FARPROC proc =
            kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc));
    }();
    if (set_description != nullptr) {
        static_cast<void>(set_description(::GetCurrentThread(), to_utf16(name).c_str()));
    }
}

}  // namespace pn::transport::platform
