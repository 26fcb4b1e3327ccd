// The calling thread's name as the system keeps it: pthread's name on Linux, the thread
// description (GetThreadDescription) on Windows. Empty when it cannot be read.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "pn/transport/platform_text.hpp"
#else
#include <pthread.h>

#include <array>
#endif

namespace pn::transport::testing {

inline std::string current_thread_name() {
#ifdef _WIN32
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC proc =
        kernel != nullptr ? ::GetProcAddress(kernel, "GetThreadDescription") : nullptr;
    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(proc));
    PWSTR description = nullptr;
    if (get == nullptr || FAILED(get(::GetCurrentThread(), &description))) {
        return {};
    }
    std::string name = pn::transport::platform::to_utf8(description);
    ::LocalFree(description);
    return name;
#else
    std::array<char, 32> name{};
    ::pthread_getname_np(::pthread_self(), name.data(), name.size());
    return name.data();
#endif
}

}  // namespace pn::transport::testing
