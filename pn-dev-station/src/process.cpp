/*
 * Gives the station's own process id as a 64-bit number, from the Windows or the POSIX call.
 */
#include "process.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pn::station::platform {

std::uint64_t process_id() {
#if defined(_WIN32)
    return ::GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

}  // namespace pn::station::platform
