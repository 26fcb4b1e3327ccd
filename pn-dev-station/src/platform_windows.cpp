#include <windows.h>

#include "platform.hpp"
#include "pn/transport/platform_text.hpp"

namespace pn::station::platform {

void name_current_thread(const char* name) {
    // SetThreadDescription (Windows 10 1607 on) is looked up, as the compiler's headers do not
    // all declare it. Cosmetic: failure ignored.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = [] {
        const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        const FARPROC proc =
            kernel != nullptr ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(proc));
    }();
    if (set_description != nullptr) {
        const std::wstring wide = pn::transport::platform::to_utf16(name);
        static_cast<void>(set_description(::GetCurrentThread(), wide.c_str()));
    }
}

}  // namespace pn::station::platform
